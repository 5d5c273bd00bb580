#pragma once

#include <cstdint>

#include <QString>

// What every conversation with the desktop portal (xdg-desktop-portal over
// D-Bus) shares: the service and its object, the interfaces of the Request
// and Session objects it hands out, and the codes of the Response signal.
namespace portal {

inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
inline const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
inline const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;
// Ending a session is a plain call that the portal answers at once.
constexpr int kCloseTimeoutMs = 1000;

} // namespace portal
