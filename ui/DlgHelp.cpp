#include "DlgHelp.h"

#include <string>

#include <QDir>

#include "Startup.h"
#include "StringConv.h"
#include "ui_DlgHelp.h"

#ifndef QUORVIX_VERSION
#define QUORVIX_VERSION "0.1"
#endif

namespace {

// SimSun where it is installed, else the Chinese fonts Linux desktops ship.
const char* const kHelpDocument = R"html(<html><head><style>
body { font-family: "SimSun", "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans SC", sans-serif; font-size: 9pt; }
h1 { font-size: 16pt; font-weight: bold; margin-top: 8px; margin-bottom: 6px; }
h2 { font-size: 14pt; font-weight: bold; margin-top: 14px; margin-bottom: 4px; }
p, li { margin-top: 3px; margin-bottom: 3px; }
</style></head><body>
<h1>Quorvix 屏幕与摄像头录像 )html" QUORVIX_VERSION R"html( 使用说明</h1>

<h2>一、声卡驱动安装</h2>
<p>录制电脑自己播放的声音（内录）需要声卡驱动正常工作，并且能使用“立体声混音”输入。Linux 的声卡驱动由内核提供，声音由 PulseAudio（或 PipeWire 的 PulseAudio 服务）管理；“立体声混音”就是输出设备的监视器（Monitor）。</p>
<ol>
<li>确认声卡和声音服务可用：系统的声音设置里能看到输出设备，播放声音时音量指示在动。看不到输出设备时，用发行版的驱动管理工具或软件包管理器安装声卡固件（例如 Debian 的 firmware-sof-signed、firmware-realtek 软件包），并确认已安装 pulseaudio 或 pipewire-pulse，然后重新登录。</li>
<li>打开“PulseAudio 音量控制”（pavucontrol），在“输入设备”（Input Devices）页底部的“显示”中选择“所有输入设备”，列表中就会出现“××× 的监视器”（Monitor of ×××）。能看到它，说明声卡驱动和声音服务都已正常。确认它没有被静音，并把音量调到 100%。</li>
<li>本程序把每个输出设备的监视器列为“立体声混音 (…)”，把其他输入设备列为“麦克风 (…)”，并自动选用默认输出设备的监视器和默认输入设备。在录像窗口的音量面板中勾选“立体声”，即录制电脑播放的声音；勾选“麦克风”，录制麦克风的声音。要录制另一个输出设备的声音，可在系统声音设置中把它设为默认输出设备，或者在录制期间打开 pavucontrol 的“录音”（Recording）页，在 Quorvix 一行右侧的下拉框里改选那个设备的监视器。</li>
</ol>
<p>“立体声”复选框变灰、提示“设备故障”时，说明没有可用的立体声混音：先在终端运行 <code>pactl info</code>，确认能连接到声音服务；没有声卡的电脑（虚拟机、远程桌面）可运行 <code>pactl load-module module-null-sink</code> 建立一个虚拟输出设备，它的监视器随即可以使用。下图是 pavucontrol 的“输入设备”页，显示了所有输入设备：上面一项是声卡的麦克风，下面一项“××× 的监视器”就是立体声混音：</p>
<p align="center"><img src=":/image/sysaudio.jpg"></p>

<h2>二、显卡驱动安装</h2>
<p>显卡驱动必须安装正确（开源的 Mesa 驱动或显卡厂商的驱动），否则摄像头预览窗口可能一片空白。屏幕录制需要 X11 桌面：使用 Wayland 的系统请在登录界面选择 Xorg（X11）会话。</p>

<h2>三、内录与外录</h2>
<p><b>内录</b>：录制声卡输出的声音，即电脑正在播放的声音（勾选“立体声”，录的是立体声混音）。内录时请戴耳机，或拔下外接音箱，以免音箱的声音又被麦克风录进去，造成重复的声音。</p>
<p><b>外录</b>：只录制麦克风的声音（只勾选“麦克风”），录下的是周围环境里的声音，例如讲解人的说话声。</p>

<h2>四、屏幕录制/教学视频制作/在线视频转录</h2>
<p>可以录制整个屏幕，也可以只录制屏幕上选定的区域。选定区域后，桌面上会浮现一个边框，边框里面的内容就是录制的内容。</p>
<p>录制整个屏幕时，请先把屏幕分辨率调低到 1366x768 或以下（在系统的显示设置中，或用 <code>xrandr</code> 命令）；分辨率太大时，画面缩小后效果较差。</p>
<p>要在视频里出现讲解人：打开摄像头，把摄像头预览窗口拖到需要的位置，录出的视频中就会有一个讲解人的小窗口。</p>
<p>这项功能也可以用来转录在线视频，或者只有某种播放器才能播放的视频。</p>
<p>快捷键：按 <b>F3</b> 开始录制，按 <b>F4</b> 停止录制；录像窗口不在前台、正在使用其他程序时也有效。</p>
<p>输出目录：录好的视频保存在“系统设置”（工具栏“设置与帮助”按钮的菜单中）选择的视频输出目录里，现在是 <b>@VIDEO_FOLDER@</b>；工具栏的目录按钮可以直接打开这个目录。</p>

<h2>五、摄像头录制</h2>
<p>可以选择用哪个摄像头录制。在摄像头预览窗口上单击右键，可以显示或隐藏它的边框，并让它总在最前面。视频同样保存在视频输出目录中。</p>
</body></html>)html";

} // namespace

DlgHelp::DlgHelp(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::DlgHelp>())
{
    ui->setupUi(this);
    // The folder the recordings go to now: the one chosen in the settings, or
    // the default of this installation.
    const QString folder = QDir::current().absoluteFilePath(ToQString(g_videoFolder));
    ui->textBrowser->setHtml(ToQString(kHelpDocument).replace(QLatin1String("@VIDEO_FOLDER@"), folder.toHtmlEscaped()));
}

DlgHelp::~DlgHelp() = default;
