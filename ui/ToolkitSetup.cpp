#include "ToolkitSetup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

#include "OS_Log.h"
#include "StringConv.h"

namespace {
constexpr const char* kApplicationName = "Quorvix";
constexpr const char* kDesktopFileName = "quorvix";
// The sizes rendered into the resources.
constexpr int kIconSizes[] = { 16, 24, 32, 48, 64, 128 };

// "qt_zh_CN" gathers the catalogues of the toolkit's modules (qtbase, qtmultimedia).
const char* const kToolkitCatalogue = "qt_zh_CN";
} // namespace

int LoadToolkitTranslations(QCoreApplication* app)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (!translator->load(QLatin1String(kToolkitCatalogue), folder)) {
        LogWarning(&g_log, "the toolkit's Chinese texts (%s.qm) are not in %s: its buttons and dialogs stay English "
                           "(Debian package qt6-translations-l10n)\n",
                   kToolkitCatalogue, FromQString(folder).c_str());
        delete translator;
        return -1;
    }
    if (!QCoreApplication::installTranslator(translator)) {
        LogWarning(&g_log, "the toolkit's Chinese texts in %s could not be installed\n", FromQString(folder).c_str());
        delete translator;
        return -1;
    }
    LogInfo(&g_log, "the toolkit's texts: %s/%s.qm\n", FromQString(folder).c_str(), kToolkitCatalogue);
    return 0;
}

void SetApplicationIdentity()
{
    QCoreApplication::setApplicationName(QLatin1String(kApplicationName));
    QGuiApplication::setDesktopFileName(QLatin1String(kDesktopFileName));
    QIcon icon;
    for (int size : kIconSizes)
        icon.addFile(QStringLiteral(":/image/app/quorvix_%1.png").arg(size), QSize(size, size));
    if (icon.availableSizes().isEmpty())
        LogWarning(&g_log, "the program's icon is missing from the resources: its windows show none\n");
    QGuiApplication::setWindowIcon(icon);
}
