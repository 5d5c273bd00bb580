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
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "AvPacker.h"
#include "DlgHelp.h"
#include "DlgSystemSettings.h"
#include "GlobalShortcut.h"
#include "MMPacket.h"
#include "OS_Log.h"
#include "Startup.h"
#include "StringConv.h"
#include "VolumePanel.h"

RecorderWindow::RecorderWindow(QWidget* parent)
    : QDialog(parent)
{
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

    m_startKey = new GlobalShortcut(QKeySequence(Qt::Key_F3), this);
    connect(m_startKey, &GlobalShortcut::activated, this, &RecorderWindow::OnStartRecord);
    m_stopKey = new GlobalShortcut(QKeySequence(Qt::Key_F4), this);
    connect(m_stopKey, &GlobalShortcut::activated, this, &RecorderWindow::OnStopRecord);

    controls.volume->SetListener(this);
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

int RecorderWindow::OnAudioSamples(const void* samples, int frames, int64_t captureUs)
{
    AvPacker* packer = m_packer;
    if (!packer || !m_recording || frames <= 0)
        return 0;
    // Stamped with the moment the block was captured, on the recording's clock.
    const double t = static_cast<double>(m_clock.ElapsedAtUs(captureUs)) / 1000.0;
    if (t < 0) {
        LogDebug(&g_log, "drop a sound block captured %.1f ms before the recording\n", -t);
        return 0;
    }
    const int64_t pts = static_cast<int64_t>(t / m_audioTick + 0.5);
    MMPacket record;
    if (record.CopyFrom(static_cast<const uint8_t*>(samples), frames * 4, pts) < 0)
        return 0;
    record.type = 1;
    packer->Push(&record);
    return 0;
}

void RecorderWindow::OnPackerFailed(const std::string& file, const std::string& reason)
{
    const QString name = ToQString(file);
    const QString why = ToQString(reason);
    // Dropped by the toolkit if the window is gone by then.
    QMetaObject::invokeMethod(
        this, [this, name, why] { StopFailedRecording(name, why); }, Qt::QueuedConnection);
}

void RecorderWindow::StopFailedRecording(const QString& file, const QString& reason)
{
    if (!m_recording || m_tornDown || FromQString(file) != m_fileName)
        return;
    // A start or stop under way finishes first.
    if (m_busy) {
        QTimer::singleShot(100, this, [this, file, reason] { StopFailedRecording(file, reason); });
        return;
    }
    LogError(&g_log, "recording stopped, the file takes no more data: %s (%s)\n", FromQString(file).c_str(),
             FromQString(reason).c_str());
    OnStopRecord();
    QMessageBox::warning(this, ToQString("录制已停止"),
                         ToQString("录像文件无法继续写入，录制已停止：\n%1\n\n原因：%2\n\n"
                                   "停止前录下的内容已保存在这个文件中。请腾出磁盘空间或在“系统设置”中换一个输出目录。")
                             .arg(file, reason));
}

void RecorderWindow::timerEvent(QTimerEvent*)
{
    if (!m_recording)
        return;
    const int64_t s = m_clock.Elapsed() / 1000;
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
