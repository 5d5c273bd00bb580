#include "FolderOpener.h"

#include <memory>
#include <string>

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>

#include "OS_Log.h"
#include "StringConv.h"

namespace {

// xdg-open, the freedesktop.org opener: it hands the folder to the file
// manager the desktop has chosen for folders, and ends with a status that
// says whether one took it (0) or none could be found or started (non-zero).
const char* const kOpener = "xdg-open";
// Without a desktop of its own xdg-open runs the file manager in the
// foreground and ends only when the user closes it: a failure that comes
// later than this is the file manager's own end, not the folder's opening.
constexpr qint64 kAnswerMs = 10000;
// What is kept of the opener's error output for the log.
constexpr qsizetype kErrorTail = 400;

} // namespace

FolderOpener::FolderOpener(QObject* parent)
    : QObject(parent)
{
}

FolderOpener::~FolderOpener() = default;

void FolderOpener::Open(const QString& folder)
{
    // Owned by this object, and deleted once it has ended.
    auto* process = new QProcess(this);
    auto clock = std::make_shared<QElapsedTimer>();
    auto errors = std::make_shared<QByteArray>();
    process->setProgram(QLatin1String(kOpener));
    // The folder is one argument: no shell reads it.
    process->setArguments({ folder });
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardError, this, [process, errors] {
        errors->append(process->readAllStandardError());
        if (errors->size() > kErrorTail)
            errors->remove(0, errors->size() - kErrorTail);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, folder](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // No xdg-open: the toolkit knows a few desktops' own openers.
        LogWarning(&g_log, "%s cannot be started (%s): trying the toolkit's opener for %s\n", kOpener,
                   FromQString(process->errorString()).c_str(), FromQString(folder).c_str());
        process->deleteLater();
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            return;
        LogError(&g_log, "no file manager opened %s: neither %s nor the toolkit's opener could be started\n",
                 FromQString(folder).c_str(), kOpener);
        emit failed(folder);
    });
    connect(process, &QProcess::finished, this,
            [this, process, folder, clock, errors](int code, QProcess::ExitStatus status) {
                process->deleteLater();
                errors->append(process->readAllStandardError());
                QByteArray why = errors->trimmed();
                why.replace('\n', "; ");
                if (status == QProcess::NormalExit && code == 0) {
                    LogInfo(&g_log, "%s opened %s\n", kOpener, FromQString(folder).c_str());
                    return;
                }
                if (clock->elapsed() > kAnswerMs) {
                    LogInfo(&g_log, "the file manager that %s started for %s ended with status %d\n", kOpener,
                            FromQString(folder).c_str(), code);
                    return;
                }
                const std::string end =
                    status == QProcess::NormalExit ? "ended with status " + std::to_string(code) : "crashed";
                LogError(&g_log, "no file manager opened %s: %s %s (%s)\n", FromQString(folder).c_str(), kOpener,
                         end.c_str(), why.isEmpty() ? "no message" : why.constData());
                emit failed(folder);
            });
    clock->start();
    process->start();
}
