#include "DlgSystemSettings.h"

#include <string>

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "AppPaths.h"
#include "OS_Log.h"
#include "Startup.h"
#include "StringConv.h"
#include "ui_DlgSystemSettings.h"

DlgSystemSettings::DlgSystemSettings(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::DlgSystemSettings>())
{
    ui->setupUi(this);
    connect(ui->btnOK, &QPushButton::clicked, this, &DlgSystemSettings::OnBtnOK);
    connect(ui->btnCancel, &QPushButton::clicked, this, &DlgSystemSettings::OnBtnCancel);
    connect(ui->btnChooseFolder, &QToolButton::clicked, this, &DlgSystemSettings::OnChooseFolder);
    ui->textVideoPath->setText(ToQString(g_videoFolder));
}

DlgSystemSettings::~DlgSystemSettings() = default;

// Saves first and changes the folder of this run only when the settings file
// took it, so that the folder in use and the one of the next start agree.
int DlgSystemSettings::OnBtnOK()
{
    const std::string folder = FromQString(ui->textVideoPath->text());
    std::string reason;
    if (SaveVideoFolder(folder, reason) < 0) {
        const QString file = QFileInfo(ToQString(ConfigFilePath())).absoluteFilePath();
        QMessageBox::warning(this, ToQString("提示"),
                             ToQString("无法保存设置文件“") + file + ToQString("”：") + ToQString(reason) +
                                 ToQString("\n视频输出目录没有更改。"));
        return 0;
    }
    g_videoFolder = folder;
    LogInfo(&g_log, "output folder: %s\n", g_videoFolder.c_str());
    accept();
    return 0;
}

int DlgSystemSettings::OnBtnCancel()
{
    reject();
    return 0;
}

// Shows the chosen folder with a trailing "/"; nothing is saved until OK.
int DlgSystemSettings::OnChooseFolder()
{
    QString folder =
        QFileDialog::getExistingDirectory(this, ToQString("请选择文件夹"), ui->textVideoPath->text());
    if (folder.isEmpty())
        return 0; // cancelled
    // The settings file holds one setting per line: a line break in the name
    // would cut the folder's line in two.
    if (folder.contains(QLatin1Char('\n')) || folder.contains(QLatin1Char('\r'))) {
        QMessageBox::warning(this, ToQString("提示"),
                             ToQString("目录名中含有换行符，不能用作视频输出目录，请选择其他目录。"));
        return 0;
    }
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    ui->textVideoPath->setText(folder);
    return 0;
}
