#pragma once
// The application's main menu as authored: items titled with string keys,
// localized by searching each key through the menu tree.

#include <functional>
#include <string>
#include <vector>

namespace ui::mac {

struct MenuNode {
  std::string title;
  std::string submenuTitle;  // the title of the item's submenu (when it has items)
  std::string accelerator;   // "<Control>q" or ""
  std::function<void()> action;
  std::vector<MenuNode> items;
};

// The keys localizeMainMenu retitles, in order.
extern const char* const kMainMenuKeys[5];

// The item whose title is `key`: first among the menu's own items, then
// depth first through the submenus of its items in order; null when none.
MenuNode* FindMenuItem(std::vector<MenuNode>& menu, const std::string& key);

// For each key: the item titled with it (and its submenu) gets the
// localized title.
void LocalizeMainMenu(std::vector<MenuNode>& menu, const std::function<std::string(const std::string&)>& localize);

}  // namespace ui::mac
