// Notification filters a session or transaction asks the server to apply.
#pragma once

#include <string>
#include <vector>

namespace vyrna::notifications {

// The lowest severity the server is to report; empty = not set.
using NotificationMinimumSeverityLevel = std::string;
inline const NotificationMinimumSeverityLevel kDefaultLevel = "";
inline const NotificationMinimumSeverityLevel kDisabledLevel = "OFF";
inline const NotificationMinimumSeverityLevel kWarningLevel = "WARNING";
inline const NotificationMinimumSeverityLevel kInformationLevel = "INFORMATION";

// One category or classification of notifications.
using NotificationCategory = std::string;

struct NotificationDisabledCategories {
    std::vector<NotificationCategory> categories;
    // The user asked to disable no category at all.
    bool none = false;
};

struct NotificationDisabledClassifications {
    std::vector<NotificationCategory> classifications;
    bool none = false;
};

inline NotificationDisabledCategories DisableCategories(std::vector<NotificationCategory> c) { return {std::move(c), false}; }
inline NotificationDisabledCategories DisableNoCategories() { return {{}, true}; }
inline NotificationDisabledClassifications DisableClassifications(std::vector<NotificationCategory> c) {
    return {std::move(c), false};
}
inline NotificationDisabledClassifications DisableNoClassifications() { return {{}, true}; }

}  // namespace vyrna::notifications
