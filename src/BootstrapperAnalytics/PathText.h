#pragma once
// Texts that leave the machine in analytics events never carry the user's
// home folder (its last element is usually the user's name): every path
// inside such a text starts at the product's folders, with the home folder
// shown as "~".

#include <string>

namespace cva::analytics {

// `text` with each path that starts with the home folder (HOME) written as
// "~" followed by the rest of the path: "/home/alice/.local/share/Apps/x"
// gives "~/.local/share/Apps/x".  A path is found where it begins the text
// or follows a character that cannot be part of one (a blank, a quote, "=",
// ":", ",", "(", "[", "<"), and where the home folder is the whole path or is
// followed by "/"; "/home/alicebob" is not alice's.  With no home folder, or
// a home folder of "/", the text is returned as it is.
std::string HomeAsTilde(const std::string& text);
// The same with the home folder given.
std::string HomeAsTilde(const std::string& text, std::string home);

}  // namespace cva::analytics
