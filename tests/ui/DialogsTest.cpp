// The settings and help dialogs on the X server, driven through their buttons,
// the real folder browser (the toolkit's own, not the desktop's) and the
// keyboard, in the program's style sheet.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ChineseText.h"
#include "DlgHelp.h"
#include "DlgSystemSettings.h"
#include "Quorvix.h"
#include "Startup.h"
#include "StringConv.h"
#include "TestProcess.h"
#include "ToolkitSetup.h"

// Readable QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "dialogs_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        // The toolkit's own file dialog, whatever desktop the tests run on.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        QApplication* a = new QApplication(argc, argv);
        UseUtf8Locale();
        // As the program starts: the toolkit's own texts in Chinese.
        LoadToolkitTranslations(a);
        QFile skin(QCoreApplication::applicationDirPath() + "/default.skin");
        if (skin.open(QIODevice::ReadOnly))
            a->setStyleSheet(QString::fromUtf8(skin.readAll()));
        return a;
    }();
    return *app;
}

// Acts on the next modal window of class T from the event loop of its exec().
// When none comes up in time the test fails and the window that is up, if
// any, is rejected so that the test does not hang.
template <class T>
class OnModal {
public:
    explicit OnModal(std::function<void(T*)> act)
        : m_act(std::move(act))
    {
        m_clock.start();
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start();
    }
    bool Done() const { return m_done; }

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        T* window = qobject_cast<T*>(modal);
        if (window && window->isVisible()) {
            m_timer.stop();
            m_done = true;
            m_act(window);
            return;
        }
        if (m_clock.elapsed() > 20000) {
            m_timer.stop();
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " came up";
            if (QDialog* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        }
    }

    std::function<void(T*)> m_act;
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_done = false;
};

// Types `text` key by key; characters beyond ASCII arrive as key events that
// carry their text, as an input method delivers them.
void TypeText(QWidget* widget, const QString& text)
{
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// Picks `folder` in the folder browser as a user does who pastes it into the
// name field and presses the button that accepts it. (Typed key by key, each
// key would first select the entries that match the part typed so far.)
void TypeFolder(QFileDialog* browser, const QString& folder)
{
    QLineEdit* name = browser->findChild<QLineEdit*>("fileNameEdit");
    QDialogButtonBox* buttons = browser->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(name && buttons);
    name->setText(folder);
    QPushButton* choose = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(choose);
    ASSERT_TRUE(choose->isEnabled()) << folder.toStdString();
    QTest::mouseClick(choose, Qt::LeftButton);
}

template <class T>
T* Child(QWidget* parent, const char* name)
{
    T* child = parent->findChild<T*>(name);
    EXPECT_NE(nullptr, child) << name;
    return child;
}

// Saves what is on the X server under the window, when QUORVIX_SCREENSHOTS
// names a folder; returns it either way.
QImage ScreenOf(QWidget* window, const char* file)
{
    QApplication::processEvents();
    const QRect frame = window->frameGeometry();
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB32);
    const QByteArray dir = qgetenv("QUORVIX_SCREENSHOTS");
    if (!dir.isEmpty())
        shot.save(QString::fromLocal8Bit(dir) + "/" + file);
    return shot;
}

// Each test runs in a fresh folder made the current directory, as the program
// runs in its own.
class SettingsDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        ASSERT_NE(nullptr, getcwd(m_before, sizeof(m_before)));
        ASSERT_EQ(0, chdir(m_dir.Path().c_str()));
        g_videoFolder = "/old/folder/";
    }
    void TearDown() override { ASSERT_EQ(0, chdir(m_before)); }

    // A folder below the test's own, created; its path without a final "/".
    QString MakeFolder(const std::string& name)
    {
        const std::string path = m_dir.Path() + "/" + name;
        EXPECT_EQ(0, mkdir(path.c_str(), 0755));
        return ToQString(path);
    }

    // Clicks the browse button and picks `folder` in the browser that opens.
    void Choose(DlgSystemSettings& dlg, const QString& folder)
    {
        OnModal<QFileDialog> pick([&](QFileDialog* browser) { TypeFolder(browser, folder); });
        QTest::mouseClick(Child<QToolButton>(&dlg, "btnChooseFolder"), Qt::LeftButton);
        EXPECT_TRUE(pick.Done());
    }

    TempDir m_dir;
    char m_before[4096];
};

TEST_F(SettingsDialog, FormShowsTheFolderInUseReadOnly)
{
    g_videoFolder = "/srv/视频 录像/";
    DlgSystemSettings dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ("DlgSystemSettings", dlg.objectName());
    EXPECT_EQ(QString::fromUtf8("系统设置"), dlg.windowTitle());
    EXPECT_EQ(QSize(395, 213), dlg.size());

    QTabWidget* tabs = Child<QTabWidget>(&dlg, "tabWidget");
    ASSERT_TRUE(tabs);
    EXPECT_EQ(1, tabs->count());
    EXPECT_EQ(0, tabs->currentIndex());
    EXPECT_EQ("tab", tabs->widget(0)->objectName());
    EXPECT_EQ(QString::fromUtf8("常规设置"), tabs->tabText(0));

    struct Control {
        const char* name;
        QRect geometry;
        const char* text;
    } controls[] = {
        {"label", QRect(10, 10, 81, 16), "视频输出目录 "},
        {"textVideoPath", QRect(40, 30, 241, 20), "/srv/视频 录像/"},
        {"btnChooseFolder", QRect(290, 30, 71, 21), "选择目录 "},
        {"btnOK", QRect(), "确定"},
        {"btnCancel", QRect(), "取消"},
    };
    for (const Control& c : controls) {
        QWidget* w = Child<QWidget>(&dlg, c.name);
        ASSERT_TRUE(w);
        if (!c.geometry.isNull()) {
            EXPECT_EQ(c.geometry, w->geometry()) << c.name;
            EXPECT_EQ(tabs->widget(0), w->parentWidget()) << c.name;
        }
        EXPECT_EQ(QString::fromUtf8(c.text), w->property("text").toString()) << c.name;
    }
    // The buttons sit at the bottom right, OK before Cancel.
    QWidget* ok = Child<QWidget>(&dlg, "btnOK");
    QWidget* cancel = Child<QWidget>(&dlg, "btnCancel");
    EXPECT_LT(ok->geometry().right(), cancel->geometry().left());
    EXPECT_GT(cancel->geometry().right(), dlg.width() - 30);
    EXPECT_GT(ok->geometry().top(), tabs->geometry().bottom());

    // Typing into the field changes nothing.
    QLineEdit* path = Child<QLineEdit>(&dlg, "textVideoPath");
    EXPECT_TRUE(path->isReadOnly());
    path->setFocus();
    TypeText(path, QString::fromUtf8("xyz录"));
    QTest::keyClick(path, Qt::Key_Backspace);
    EXPECT_EQ(QString::fromUtf8("/srv/视频 录像/"), path->text());

    const QImage shot = ScreenOf(&dlg, "settings.png");
    EXPECT_EQ(dlg.frameGeometry().size(), shot.size());
}

// Whether a text of the toolkit is Chinese: no Latin letter in it besides its
// keyboard mnemonic, "(&C)" or "&C".
bool ToolkitTextIsChinese(QString text)
{
    text.remove(QRegularExpression("\\(&.\\)")).remove(QLatin1Char('&'));
    return !text.trimmed().isEmpty() && !text.contains(QRegularExpression("[A-Za-z]"));
}

// The toolkit's own buttons and its folder chooser speak Chinese like the
// program, whatever the session's language (the tests run in the "C" locale).
TEST_F(SettingsDialog, TheToolkitsButtonsAndFolderChooserAreChinese)
{
    QMessageBox box(QMessageBox::Warning, "t", "x",
                    QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No | QMessageBox::Close);
    for (QAbstractButton* button : box.buttons())
        EXPECT_TRUE(ToolkitTextIsChinese(button->text())) << button->text().toStdString();
    EXPECT_EQ(QString::fromUtf8("确定"), box.button(QMessageBox::Ok)->text());
    EXPECT_EQ(QString::fromUtf8("取消"), box.button(QMessageBox::Cancel)->text());

    DlgSystemSettings dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QStringList seen;
    OnModal<QFileDialog> look([&](QFileDialog* browser) {
        for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
            if (QLabel* label = browser->findChild<QLabel*>(name))
                seen << label->text();
        if (QDialogButtonBox* buttons = browser->findChild<QDialogButtonBox*>("buttonBox"))
            for (QAbstractButton* button : buttons->buttons())
                seen << button->text();
        browser->reject();
    });
    QTest::mouseClick(Child<QToolButton>(&dlg, "btnChooseFolder"), Qt::LeftButton);
    ASSERT_TRUE(look.Done());
    EXPECT_GE(seen.size(), 4) << seen.join('|').toStdString();
    for (const QString& text : seen)
        EXPECT_TRUE(ToolkitTextIsChinese(text)) << text.toStdString();
}

// Choose a folder, then OK: the field shows it with a final "/", nothing is
// written before OK, and OK writes its line alone and changes the folder in use.
TEST_F(SettingsDialog, OkSavesTheChosenFolderChangingOnlyItsLine)
{
    struct Case {
        const char* name;
        bool exists;
        std::string before;
        std::string after; // "@" stands for the chosen folder
    } cases[] = {
        {"key present", true, "# 输出\nother=1\nvideo.folder = /old/folder/\n\ntail=2", "# 输出\nother=1\nvideo.folder=@\n\ntail=2\n"},
        {"key absent", true, "other=1\n# end\n", "other=1\n# end\nvideo.folder=@\n"},
        {"CR LF file", true, "a=1\r\nvideo.folder=/old/\r\n# c\r\n", "a=1\r\nvideo.folder=@\r\n# c\r\n"},
        {"CR LF file, key absent", true, "a=1\r\n", "a=1\r\nvideo.folder=@\r\n"},
        {"file missing", false, "", "video.folder=@\n"},
    };
    const QString folder = MakeFolder("新 录像");
    const std::string chosen = FromQString(folder) + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("default.cfg");
        if (c.exists) {
            ASSERT_TRUE(WriteFile("default.cfg", c.before));
        }
        g_videoFolder = "/old/folder/";
        DlgSystemSettings dlg;
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        Choose(dlg, folder);
        EXPECT_EQ(ToQString(chosen), Child<QLineEdit>(&dlg, "textVideoPath")->text());
        EXPECT_EQ("/old/folder/", g_videoFolder);
        struct stat st;
        EXPECT_EQ(c.exists, stat("default.cfg", &st) == 0);
        if (c.exists) {
            EXPECT_EQ(c.before, ReadFile("default.cfg"));
        }

        QTest::mouseClick(Child<QPushButton>(&dlg, "btnOK"), Qt::LeftButton);
        EXPECT_EQ(QDialog::Accepted, dlg.result());
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(chosen, g_videoFolder);
        std::string expected = c.after;
        expected.replace(expected.find('@'), 1, chosen);
        EXPECT_EQ(expected, ReadFile("default.cfg"));
    }
}

// A folder with a long name (a few hundred bytes of Chinese characters, far
// past what a line of the settings file used to hold) is saved like any other.
TEST_F(SettingsDialog, LongFolderNameIsSaved)
{
    QString name;
    for (int i = 0; i < 80; ++i)
        name += QString::fromUtf8("录");
    const QString folder = MakeFolder(FromQString(name)) + "/";
    ASSERT_EQ(0, mkdir(FromQString(folder + name).c_str(), 0755));
    const QString chosen = folder + name;
    const std::string expected = FromQString(chosen) + "/";
    ASSERT_GT(expected.size(), 480u);
    ASSERT_TRUE(WriteFile("default.cfg", "# 设置\nvideo.folder=/old/folder/\n"));

    DlgSystemSettings dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    Choose(dlg, chosen);
    bool noted = false;
    OnModal<QMessageBox> note([&](QMessageBox* box) {
        noted = true;
        box->accept();
    });
    QTest::mouseClick(Child<QPushButton>(&dlg, "btnOK"), Qt::LeftButton);
    EXPECT_FALSE(noted) << "the folder was refused";
    EXPECT_EQ(QDialog::Accepted, dlg.result());
    EXPECT_EQ(expected, g_videoFolder);
    EXPECT_EQ("# 设置\nvideo.folder=" + expected + "\n", ReadFile("default.cfg"));
}

TEST_F(SettingsDialog, FolderRootKeepsItsSingleSlash)
{
    DlgSystemSettings dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    Choose(dlg, "/");
    EXPECT_EQ("/", Child<QLineEdit>(&dlg, "textVideoPath")->text());
}

// Every way out but OK leaves the folder in use and the file as they were,
// also after a folder was chosen; so does cancelling the browser.
TEST_F(SettingsDialog, CancelChangesNothing)
{
    const QString folder = MakeFolder("clips");
    const std::string before = "x=1\r\nvideo.folder=/old/folder/\r\n";
    struct Case {
        const char* name;
        std::function<void(DlgSystemSettings&)> leave;
    } cases[] = {
        {"cancel button", [](DlgSystemSettings& d) { QTest::mouseClick(Child<QPushButton>(&d, "btnCancel"), Qt::LeftButton); }},
        {"escape key", [](DlgSystemSettings& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"window closed", [](DlgSystemSettings& d) { d.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile("default.cfg", before));
        DlgSystemSettings dlg;
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        Choose(dlg, folder);
        EXPECT_EQ(folder + "/", Child<QLineEdit>(&dlg, "textVideoPath")->text());
        c.leave(dlg);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(QDialog::Rejected, dlg.result());
        EXPECT_EQ("/old/folder/", g_videoFolder);
        EXPECT_EQ(before, ReadFile("default.cfg"));
    }

    // The browser itself cancelled: the field keeps its folder.
    DlgSystemSettings dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    OnModal<QFileDialog> cancel([](QFileDialog* browser) { QTest::keyClick(browser, Qt::Key_Escape); });
    QTest::mouseClick(Child<QToolButton>(&dlg, "btnChooseFolder"), Qt::LeftButton);
    EXPECT_TRUE(cancel.Done());
    EXPECT_EQ("/old/folder/", Child<QLineEdit>(&dlg, "textVideoPath")->text());
    EXPECT_TRUE(dlg.isVisible());
}

// A folder whose name holds a line break would split the settings line: it is
// refused with a message, and the field keeps the folder it had.
TEST_F(SettingsDialog, FolderWithALineBreakIsRefused)
{
    const QString folder = MakeFolder("two\nlines");
    DlgSystemSettings dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QString message;
    OnModal<QMessageBox> note([&](QMessageBox* box) {
        message = box->text();
        box->accept();
    });
    OnModal<QFileDialog> pick([&](QFileDialog* browser) {
        // A line break cannot be typed into the name field: select the folder.
        browser->setDirectory(ToQString(m_dir.Path()));
        browser->selectFile(folder);
        QLineEdit* name = browser->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        EXPECT_TRUE(name->text().contains(QLatin1Char('\n'))) << name->text().toStdString();
        QTest::mouseClick(browser->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open),
                          Qt::LeftButton);
    });
    QTest::mouseClick(Child<QToolButton>(&dlg, "btnChooseFolder"), Qt::LeftButton);
    EXPECT_TRUE(pick.Done());
    EXPECT_TRUE(note.Done());
    EXPECT_TRUE(message.contains(QString::fromUtf8("换行"))) << message.toStdString();
    EXPECT_EQ("/old/folder/", Child<QLineEdit>(&dlg, "textVideoPath")->text());
}

// A settings file that cannot be written: a message names it, the dialog stays
// open, and neither the folder in use nor the file changes. Cancel then leaves.
TEST_F(SettingsDialog, UnwritableSettingsFileIsReported)
{
    const QString folder = MakeFolder("clips");
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a folder in its place", [] { ASSERT_EQ(0, mkdir("default.cfg", 0755)); }},
        {"a link into a missing folder", [] { ASSERT_EQ(0, symlink("gone/default.cfg", "default.cfg")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        DlgSystemSettings dlg;
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        Choose(dlg, folder);
        QString message;
        OnModal<QMessageBox> note([&](QMessageBox* box) {
            message = box->text();
            ScreenOf(box, "settings-unwritable.png");
            QTest::keyClick(box, Qt::Key_Return);
        });
        QTest::mouseClick(Child<QPushButton>(&dlg, "btnOK"), Qt::LeftButton);
        EXPECT_TRUE(note.Done());
        const QString file = ToQString(m_dir.Path() + "/default.cfg");
        EXPECT_TRUE(message.contains(file)) << message.toStdString();
        // The message is Chinese throughout, its cause too: no English in it
        // besides the file's name.
        EXPECT_FALSE(QString(message).remove(file).contains(QRegularExpression("[A-Za-z]"))) << message.toStdString();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ("/old/folder/", g_videoFolder);
        struct stat st;
        EXPECT_EQ(0, lstat("default.cfg", &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        EXPECT_NE(0, stat("gone", &st));

        QTest::mouseClick(Child<QPushButton>(&dlg, "btnCancel"), Qt::LeftButton);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ("/old/folder/", g_videoFolder);
        EXPECT_TRUE(rmdir("default.cfg") == 0 || unlink("default.cfg") == 0);
    }
}

// Pixels of the illustration's grey-blue background (223, 230, 238), a colour
// that neither the text nor the dialog uses.
int IllustrationPixels(const QImage& shot)
{
    int n = 0;
    for (int y = 0; y < shot.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x)
            n += abs(qRed(row[x]) - 223) <= 3 && abs(qGreen(row[x]) - 230) <= 3 && abs(qBlue(row[x]) - 238) <= 3;
    }
    return n;
}

TEST(HelpDialog, ShowsTheGuideWithItsIllustration)
{
    App();
    // The folder in use, whatever it is (here with characters that mean
    // something in the guide's markup).
    g_videoFolder = "/srv/录像 <A&B>/";
    DlgHelp dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ("DlgHelp", dlg.objectName());
    EXPECT_EQ(QString::fromUtf8("帮助"), dlg.windowTitle());
    EXPECT_EQ(QSize(614, 361), dlg.size());
    QTextBrowser* browser = Child<QTextBrowser>(&dlg, "textBrowser");
    ASSERT_TRUE(browser);
    EXPECT_EQ(dlg.rect(), browser->geometry()); // fills the dialog

    // The sections in their order, and what a user of this system needs.
    const QString text = browser->toPlainText();
    int at = 0;
    for (const char* heading : {"一、声卡驱动安装", "二、显卡驱动安装", "三、内录与外录",
                                "四、屏幕录制/教学视频制作/在线视频转录", "五、摄像头录制"}) {
        const int found = text.indexOf(QString::fromUtf8(heading), at);
        EXPECT_GE(found, at) << heading;
        at = std::max(at, found);
    }
    for (const char* needed : {"pavucontrol", "监视器", "立体声混音 (", "F3", "F4", "1366x768", "输出目录"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(needed))) << needed;
    // Where the recordings go now, and one piece of advice on the screen's size.
    EXPECT_TRUE(text.contains(QString::fromUtf8("现在是 /srv/录像 <A&B>/；"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QString::fromUtf8("程序所在目录")));
    EXPECT_TRUE(text.contains(QString::fromUtf8("调低到 1366x768 或以下")));
    EXPECT_FALSE(text.contains(QString::fromUtf8("1024x768")));

    // The illustration: one image, from the resources, loaded at its size.
    QTextDocument* doc = browser->document();
    QStringList images;
    int imagePosition = -1;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat()) {
                images << format.toImageFormat().name();
                imagePosition = it.fragment().position();
            }
        }
    }
    ASSERT_EQ(QStringList{":/image/sysaudio.jpg"}, images);
    const QVariant resource = doc->resource(QTextDocument::ImageResource, QUrl(images[0]));
    QImage picture = resource.value<QImage>();
    if (picture.isNull())
        picture = resource.value<QPixmap>().toImage();
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(QImage(":/image/sysaudio.jpg").size(), picture.size());

    // On the screen: the top of the guide shows no illustration, scrolled to
    // it the illustration is drawn.
    EXPECT_LT(IllustrationPixels(ScreenOf(&dlg, "help.png")), 200);
    QTextCursor cursor(doc);
    cursor.setPosition(imagePosition);
    browser->setTextCursor(cursor);
    browser->ensureCursorVisible();
    QTest::qWait(50);
    EXPECT_GT(IllustrationPixels(ScreenOf(&dlg, "help-illustration.png")), 3000);
}

// The program's own texts in its windows put full-width punctuation beside
// Chinese characters.
TEST(ChineseTexts, WindowsUseFullWidthPunctuation)
{
    App();
    Quorvix modes;
    DlgSystemSettings settings;
    DlgHelp help;
    for (QWidget* window : std::initializer_list<QWidget*>{&modes, &settings, &help})
        EXPECT_EQ(QStringList(), chinesetext::HalfWidthBesideChinese(window)) << window->objectName().toStdString();
    const QStringList lines = help.findChild<QTextBrowser*>("textBrowser")->toPlainText().split('\n');
    for (const QString& line : lines)
        EXPECT_FALSE(chinesetext::HasHalfWidthBesideChinese(line)) << line.toStdString();
}

} // namespace
