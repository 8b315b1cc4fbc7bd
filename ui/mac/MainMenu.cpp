/*
 * Finds menu items by title and replaces string keys with localized text. An item's title is also
 * its lookup key, so after retitling a later pass no longer finds it by that key, unless the
 * localizer returned the key unchanged.
 */
#include "ui/mac/MainMenu.h"

namespace ui::mac {

const char* const kMainMenuKeys[5] = {"Menu_About", "Menu_Hide", "Menu_HideOthers", "Menu_ShowAll", "Menu_Quit"};

namespace {

MenuNode* FindBelow(std::vector<MenuNode>& items, const std::string& key) {
  for (auto& item : items)
    if (item.title == key) return &item;
  for (auto& item : items)
    if (MenuNode* found = FindBelow(item.items, key)) return found;
  return nullptr;
}

}  // namespace

MenuNode* FindMenuItem(std::vector<MenuNode>& menu, const std::string& key) { return FindBelow(menu, key); }

void LocalizeMainMenu(std::vector<MenuNode>& menu, const std::function<std::string(const std::string&)>& localize) {
  for (const char* key : kMainMenuKeys) {
    std::string title = localize(key);
    if (MenuNode* item = FindMenuItem(menu, key)) {
      if (!item->items.empty()) item->submenuTitle = title;
      item->title = title;
    }
  }
}

}  // namespace ui::mac
