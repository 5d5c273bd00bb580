#include "RecorderWindow.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include "DlgHelp.h"
#include "DlgSystemSettings.h"
#include "FolderOpener.h"
#include "GlobalShortcut.h"
#include "GlobalShortcutsPortal.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "ScreenBackend.h"
#include "Startup.h"
#include "StringConv.h"
#include "VolumePanel.h"

namespace {
// The ids of F3 and F4 at the desktop's global shortcuts portal.
const char* const kStartKeyId = "start";
const char* const kStopKeyId = "stop";
} // namespace

RecorderWindow::RecorderWindow(QWidget* parent)
    : QDialog(parent)
{
    m_session.SetListener(this);
    m_sound.SetListener(&m_session);
}

RecorderWindow::~RecorderWindow() = default;

void RecorderWindow::SetUpRecorderWindow(const Controls& controls)
{
    m_controls = controls;
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());

    m_helpMenu = new QMenu(this);
    m_helpMenu->addAction(ToQString("查看帮助"), this, &RecorderWindow::OnHelp);
    m_helpMenu->addAction(ToQString("系统设置"), this, &RecorderWindow::OnSystemSettings);
    controls.help->setMenu(m_helpMenu);
    connect(controls.help, &QToolButton::clicked, controls.help, &QToolButton::showMenu);
    connect(controls.folder, &QToolButton::clicked, this, &RecorderWindow::OnBtnOpenFolder);
    m_folderOpener = new FolderOpener(this);
    connect(m_folderOpener, &FolderOpener::failed, this, &RecorderWindow::ShowFolderNotOpened);
    connect(controls.start, &QToolButton::clicked, this, &RecorderWindow::OnStartRecord);
    connect(controls.stop, &QToolButton::clicked, this, &RecorderWindow::OnStopRecord);

    if (g_screenBackend == ScreenBackend::kX11) {
        m_startKey = new GlobalShortcut(QKeySequence(Qt::Key_F3), this);
        connect(m_startKey, &GlobalShortcut::activated, this, &RecorderWindow::OnStartRecord);
        m_stopKey = new GlobalShortcut(QKeySequence(Qt::Key_F4), this);
        connect(m_stopKey, &GlobalShortcut::activated, this, &RecorderWindow::OnStopRecord);
    } else {
        // A Wayland desktop gives no program the keys pressed in another's
        // window: F3 and F4 work while a window of this program has the
        // focus, and everywhere once the desktop's global shortcuts portal
        // (where there is one) has bound them.
        m_focusStart = new QShortcut(QKeySequence(Qt::Key_F3), this);
        m_focusStart->setContext(Qt::ApplicationShortcut);
        connect(m_focusStart, &QShortcut::activated, this, &RecorderWindow::OnStartRecord);
        m_focusStop = new QShortcut(QKeySequence(Qt::Key_F4), this);
        m_focusStop->setContext(Qt::ApplicationShortcut);
        connect(m_focusStop, &QShortcut::activated, this, &RecorderWindow::OnStopRecord);
        m_portalKeys = new GlobalShortcutsPortal(this);
        connect(m_portalKeys, &GlobalShortcutsPortal::bound, this, &RecorderWindow::OnPortalKeysBound);
        connect(m_portalKeys, &GlobalShortcutsPortal::failed, this, &RecorderWindow::OnPortalKeysFailed);
        connect(m_portalKeys, &GlobalShortcutsPortal::activated, this, [this](const QString& id) {
            if (id == QLatin1String(kStartKeyId))
                OnStartRecord();
            else if (id == QLatin1String(kStopKeyId))
                OnStopRecord();
        });
        const std::vector<GlobalShortcutsPortal::Shortcut> keys = {
            {QLatin1String(kStartKeyId), ToQString("开始录制"), QStringLiteral("F3")},
            {QLatin1String(kStopKeyId), ToQString("停止录制"), QStringLiteral("F4")},
        };
        if (m_portalKeys->Bind(keys) == 0)
            LogInfo(&g_log, "hot keys: F3 and F4 while a window of the program has the focus (Wayland), "
                            "until the desktop's global shortcuts portal binds them\n");
        else
            OnPortalKeysFailed(m_portalKeys->Failure());
    }

    // Both inputs are captured (and their levels shown) from now until the
    // window closes; the microphone at the rate the settings ask for.
    m_sound.SetMicRate(SoundInputs::MicRateFromSetting(kMicRateKey, LoadConfigValue(kMicRateKey)));
    m_sound.Open();
    controls.volume->Attach(&m_sound);
    controls.start->setEnabled(true);
    controls.stop->setEnabled(false);
    controls.timer->setText(QStringLiteral("00:00:00"));
    startTimer(1000);
}

void RecorderWindow::OnPortalKeysBound(const QStringList& ids)
{
    QStringList keys;
    for (const QString& id : ids)
        keys.append(QStringLiteral("%1: %2").arg(id, m_portalKeys->TriggerOf(id)));
    // A key the desktop bound is its alone: the window's own would only see
    // the same press a second time.
    m_focusStart->setEnabled(!ids.contains(QLatin1String(kStartKeyId)));
    m_focusStop->setEnabled(!ids.contains(QLatin1String(kStopKeyId)));
    LogInfo(&g_log, "hot keys: F3 and F4 through the desktop's global shortcuts portal, everywhere (%s)\n",
            FromQString(keys.join(QStringLiteral(", "))).c_str());
}

void RecorderWindow::OnPortalKeysFailed(const QString& reason)
{
    m_focusStart->setEnabled(true);
    m_focusStop->setEnabled(true);
    LogInfo(&g_log, "hot keys: F3 and F4 while a window of the program has the focus (Wayland): %s\n",
            FromQString(reason).c_str());
}

void RecorderWindow::ShowRecording(bool recording)
{
    m_controls.start->setEnabled(!recording);
    m_controls.stop->setEnabled(recording);
    if (recording)
        m_controls.timer->setText(QStringLiteral("00:00:00"));
}

void RecorderWindow::RefuseStart(const QString& message)
{
    QMessageBox::warning(this, ToQString("无法开始录制"), message);
}

void RecorderWindow::RefuseFile(const std::string& reason)
{
    (void)reason;
    RefuseStart(ToQString("无法创建录像文件：\n%1\n\n请在“系统设置”中检查输出目录是否存在并且可写。")
                    .arg(ToQString(m_session.FileName())));
}

void RecorderWindow::StartSound()
{
    m_sound.StartRecording();
    m_controls.volume->SetRecording(true);
}

void RecorderWindow::StopSound(int64_t stopUs)
{
    m_sound.StopRecording(stopUs);
    m_controls.volume->SetRecording(false);
}

void RecorderWindow::OnRecordingFailed(RecordingFault fault, const std::string& file, const std::string& reason)
{
    const QString name = ToQString(file);
    const QString why = ToQString(reason);
    // Dropped by the toolkit if the window is gone by then.
    QMetaObject::invokeMethod(
        this, [this, fault, name, why] { StopFailedRecording(fault, name, why); }, Qt::QueuedConnection);
}

void RecorderWindow::StopFailedRecording(RecordingFault fault, const QString& file, const QString& reason)
{
    if (!m_recording || m_tornDown || FromQString(file) != m_fileName)
        return;
    // A start or stop under way finishes first.
    if (m_busy) {
        QTimer::singleShot(100, this, [this, fault, file, reason] { StopFailedRecording(fault, file, reason); });
        return;
    }
    if (fault == RecordingFault::kFile) {
        LogError(&g_log, "recording stopped, the file takes no more data: %s (%s)\n", FromQString(file).c_str(),
                 FromQString(reason).c_str());
    } else if (fault == RecordingFault::kFileLost) {
        LogError(&g_log, "recording stopped, the file was deleted and could not be put back: %s (%s)\n",
                 FromQString(file).c_str(), FromQString(reason).c_str());
    } else {
        LogError(&g_log, "recording stopped, the source stopped delivering: %s (%s)\n", FromQString(file).c_str(),
                 FromQString(reason).c_str());
    }
    OnStopRecord();
    if (fault == RecordingFault::kFile) {
        QMessageBox::warning(this, ToQString("录制已停止"),
                             ToQString("录像文件无法继续写入，录制已停止：\n%1\n\n原因：%2\n\n"
                                       "停止前录下的内容已保存在这个文件中。请腾出磁盘空间或在“系统设置”中换一个输出目录。")
                                 .arg(file, reason));
    } else if (fault == RecordingFault::kFileLost) {
        QMessageBox::warning(this, ToQString("录制已停止"),
                             ToQString("录制时录像文件或它所在的文件夹被删除了，而且无法重新建立，录制已停止：\n%1\n\n"
                                       "原因：%2\n\n这次录下的内容已丢失。请在“系统设置”中检查输出目录。")
                                 .arg(file, reason));
    } else {
        QMessageBox::warning(this, ToQString("录制已停止"), SourceLostMessage(file));
    }
}

QString RecorderWindow::SourceLostMessage(const QString& file) const
{
    return ToQString("无法继续读取屏幕画面（屏幕分辨率改变了，或显示出了故障），录制已停止：\n%1\n\n"
                     "停止前录下的内容已保存在这个文件中。")
        .arg(file);
}

void RecorderWindow::timerEvent(QTimerEvent*)
{
    if (!m_recording)
        return;
    const int64_t s = m_session.ElapsedMs() / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02d:%02d", s / 3600, static_cast<int>((s / 60) % 60),
                  static_cast<int>(s % 60));
    m_controls.timer->setText(QString::fromLatin1(text));
}

int RecorderWindow::OnBtnOpenFolder()
{
    const QString folder = QFileInfo(ToQString(g_videoFolder)).absoluteFilePath();
    QDir().mkpath(folder);
    if (!QFileInfo(folder).isDir()) {
        LogError(&g_log, "the output folder %s is not there and cannot be created\n", FromQString(folder).c_str());
        QMessageBox::warning(this, ToQString("无法打开文件夹"),
                             ToQString("录像文件夹不存在，也无法建立：\n%1\n\n请在“系统设置”中检查输出目录。").arg(folder));
        return 0;
    }
    m_folderOpener->Open(folder);
    return 0;
}

void RecorderWindow::ShowFolderNotOpened(const QString& folder)
{
    if (m_tornDown)
        return;
    QMessageBox::warning(this, ToQString("无法打开文件夹"),
                         ToQString("没有文件管理器打开录像文件夹：\n%1\n\n"
                                   "请安装一个文件管理器（例如 Nautilus、Dolphin、Thunar 或 PCManFM），"
                                   "或者自己在文件管理器中打开这个文件夹。")
                             .arg(folder));
}

int RecorderWindow::OnSystemSettings()
{
    DlgSystemSettings dialog(this);
    dialog.exec();
    return 0;
}

int RecorderWindow::OnHelp()
{
    DlgHelp dialog(this);
    dialog.exec();
    return 0;
}

void RecorderWindow::closeEvent(QCloseEvent* event)
{
    Teardown();
    // The keys the desktop bound for the window go with it (the portal
    // session ends).
    delete m_portalKeys;
    m_portalKeys = nullptr;
    // Not the dialog's own handler: it would reject(), which closes again.
    event->accept();
}

void RecorderWindow::reject()
{
    close();
}
