// Every language's name, as the language screen shows it, in the family its
// locale's font list gives (the first installed one): the family must exist
// and draw every character of the name by itself.  Font fallback is off, so
// a name that only another font could draw counts as unknown glyphs (the
// boxes a user would see); a missing font fails here instead of on screen.

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/Localization.h"
#include "testsupport/TestSupport.h"

namespace {

using Bootstrapper::StringTables;

std::unique_ptr<StringTables> ShippedTables() {
  std::string bytes = kobtest::ReadFile(KOB_STRINGS_BIN);
  return std::make_unique<StringTables>(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()),
                                        nullptr);
}

// Characters of `text` that `family` alone cannot draw.
int UnknownGlyphs(const std::string& text, const std::string& family) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, family.c_str());
  pango_font_description_set_absolute_size(font, 14 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_fallback_new(FALSE));
  pango_layout_set_attributes(layout, attributes);
  pango_layout_set_text(layout, text.c_str(), -1);
  int unknown = pango_layout_get_unknown_glyphs_count(layout);
  pango_attr_list_unref(attributes);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  return unknown;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

TEST(LanguageFontTest, EveryLanguageNameIsDrawnByItsLocalesFont) {
  auto tables = ShippedTables();
  ASSERT_TRUE(tables->IsValid()) << tables->GetError();
  const auto& names = tables->GetLanguageNames();
  ASSERT_FALSE(tables->GetLanguageList().empty());
  for (const std::string& code : tables->GetLanguageList()) {
    auto name = names.find(code);
    ASSERT_NE(name, names.end()) << code;
    std::string family = tables->GetFirstValid(code);
    EXPECT_FALSE(family.empty()) << code << ": none of " << Joined(tables->GetFonts(code))
                                 << " is installed (scripts/install-deps installs the fonts)";
    if (family.empty()) continue;
    EXPECT_EQ(UnknownGlyphs(name->second, family), 0) << code << " \"" << name->second << "\" in " << family;
  }
}

// The check sees boxes: names in a script the family lacks count as unknown.
TEST(LanguageFontTest, AFamilyWithoutTheScriptShowsUnknownGlyphs) {
  struct Case {
    const char* text;
    const char* family;
    bool unknown;
  } cases[] = {
      {"English (US)", "DejaVu Sans", false}, {"한국어", "DejaVu Sans", true}, {"日本語", "DejaVu Sans", true},
      {"ภาษาไทย", "DejaVu Sans", true},       {"简体中文", "Loma", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnknownGlyphs(c.text, c.family) > 0, c.unknown) << c.text << " in " << c.family;
  }
}

}  // namespace
