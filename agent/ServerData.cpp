/*
 * Equality of two product records, decided field by field and stopping at the first difference.
 */
#include "agent/ServerData.h"

namespace Agent {

bool ServerData::operator==(const ServerData& other) const {
    // A field added to the class must be added to this chain too, or records differing only there
    // compare equal. The locale lists compare in order, so the same locales in another order count
    // as a difference.
    return installed == other.installed && playable == other.playable && download_complete == other.download_complete &&
           patch_application_complete == other.patch_application_complete &&
           background_download_complete == other.background_download_complete &&
           background_download_available == other.background_download_available && needs_rebase == other.needs_rebase &&
           update_method == other.update_method && update_progress == other.update_progress &&
           install_dir == other.install_dir && local_version == other.local_version &&
           current_version == other.current_version && supports_multibox == other.supports_multibox &&
           selected_locale == other.selected_locale && display_locales == other.display_locales &&
           installed_locales == other.installed_locales && last_played == other.last_played;
}

}  // namespace Agent
