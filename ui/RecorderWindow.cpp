#include "RecorderWindow.h"

#include <cinttypes>
#include <cstdio>

#include <QCloseEvent>
#include <QDesktopServices>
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
#include <QUrl>

#include "DlgHelp.h"
#include "DlgSystemSettings.h"
#include "GlobalShortcut.h"
#include "OS_Log.h"
#include "OS_Time.h"
#include "ScreenBackend.h"
#include "Startup.h"
#include "StringConv.h"
#include "VolumePanel.h"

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
    connect(controls.start, &QToolButton::clicked, this, &RecorderWindow::OnStartRecord);
    connect(controls.stop, &QToolButton::clicked, this, &RecorderWindow::OnStopRecord);

    if (g_screenBackend == ScreenBackend::kX11) {
        m_startKey = new GlobalShortcut(QKeySequence(Qt::Key_F3), this);
        connect(m_startKey, &GlobalShortcut::activated, this, &RecorderWindow::OnStartRecord);
        m_stopKey = new GlobalShortcut(QKeySequence(Qt::Key_F4), this);
        connect(m_stopKey, &GlobalShortcut::activated, this, &RecorderWindow::OnStopRecord);
    } else {
        // A Wayland desktop gives no program the keys pressed in another's
        // window: F3 and F4 work while a window of this program has the focus.
        auto* start = new QShortcut(QKeySequence(Qt::Key_F3), this);
        start->setContext(Qt::ApplicationShortcut);
        connect(start, &QShortcut::activated, this, &RecorderWindow::OnStartRecord);
        auto* stop = new QShortcut(QKeySequence(Qt::Key_F4), this);
        stop->setContext(Qt::ApplicationShortcut);
        connect(stop, &QShortcut::activated, this, &RecorderWindow::OnStopRecord);
        LogInfo(&g_log, "hot keys: F3 and F4 while a window of the program has the focus (Wayland)\n");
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
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        LogError(&g_log, "no file manager opened %s\n", FromQString(folder).c_str());
    return 0;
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
    // Not the dialog's own handler: it would reject(), which closes again.
    event->accept();
}

void RecorderWindow::reject()
{
    close();
}
