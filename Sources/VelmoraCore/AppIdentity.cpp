/*
 * Gives the service's base address, taking a valid VERBLY_API_URL over the built-in one, and the
 * build's version, "dev" when empty.
 */
#include "AppIdentity.h"

#include "BuildConfig.h"

namespace AppIdentity {

QUrl builtInApiBaseURL() {
    return QUrl(QStringLiteral(VERBLY_BUILT_IN_SERVICE_URL), QUrl::StrictMode);
}

QUrl apiBaseURL() {
    const QString value = qEnvironmentVariable("VERBLY_API_URL");
    if (!value.isEmpty()) {
        const QUrl url(value, QUrl::StrictMode);
        // An override that fails strict parsing falls through to the built-in address.
        if (url.isValid())
            return url;
    }
    return builtInApiBaseURL();
}

QString version() {
    const QString built = QStringLiteral(VERBLY_VERSION);
    return built.isEmpty() ? QStringLiteral("dev") : built;
}

} // namespace AppIdentity
