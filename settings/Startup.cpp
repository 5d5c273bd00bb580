#include "Startup.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <memory>

#include <QtGlobal>

#include "AppPaths.h"
#include "ConfigFile.h"
#include "OS_Log.h"
#include "StringConv.h"

std::string g_videoFolder;

void UseUtf8Locale()
{
    setlocale(LC_ALL, "");
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || (strcmp(codeset, "UTF-8") != 0 && strcmp(codeset, "utf8") != 0))
        setlocale(LC_CTYPE, "C.UTF-8");
}

int LogToDebugOutput(int /*level*/, const char* text)
{
    qDebug("%s", text);
    return 0;
}

int LoadConfig()
{
    ConfigFile config;
    if (!config.Open(ConfigFilePath()))
        return -1;
    config.GetString("video.folder", g_videoFolder);
    return 0;
}

std::string LoadConfigValue(const std::string& key)
{
    ConfigFile config;
    std::string value;
    if (config.Open(ConfigFilePath()))
        config.GetString(key, value);
    return value;
}

int SaveConfigValue(const std::string& key, const std::string& value)
{
    const std::string path = ConfigFilePath();
    ConfigFile config;
    config.Open(path); // a missing file is begun afresh; one that cannot be read is left alone
    if (!config.SetString(key, value)) {
        LogError(&g_log, "cannot save %s into %s: %s\n", key.c_str(), path.c_str(), config.ErrorText().c_str());
        return -1;
    }
    if (!config.Save()) {
        config.Discard(); // the settings file logged the cause
        return -1;
    }
    return 0;
}

std::string SeeTheLogText()
{
    return "详情请看日志文件 " + LogFilePath() + "。";
}

std::string ConfigErrorText(const ConfigFile& config)
{
    switch (config.LastError()) {
    case ConfigFile::Error::kNone: return "未知错误";
    case ConfigFile::Error::kSystem: break;
    case ConfigFile::Error::kNotRegularFile: return "它不是普通文件，而是文件夹、管道或设备";
    case ConfigFile::Error::kFileTooLarge: return "文件大于 1 兆字节，不是设置文件";
    case ConfigFile::Error::kSymlink:
        return "它是符号链接；为免写到别处，设置不经符号链接保存，请把它换成普通文件";
    case ConfigFile::Error::kNotRead: return "设置文件未能读出，不能改写";
    case ConfigFile::Error::kBadKey: return "设置项的名称无效";
    case ConfigFile::Error::kBadValue: return "设置值含有换行符，或以空白开头或结尾";
    case ConfigFile::Error::kValueTooLong: return "设置值太长（超过 4096 字节）";
    case ConfigFile::Error::kTextTooLarge: return "设置文件将超过 1 兆字节";
    }
    switch (config.SystemError()) {
    case EACCES:
    case EPERM: return "没有权限";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "超出了磁盘配额";
    case EFBIG: return "文件大小超出了系统的限制";
    case EROFS: return "所在的文件系统是只读的";
    case ENOENT: return "所在的文件夹不存在";
    case ENOTDIR: return "路径中的某一项不是文件夹";
    case ENAMETOOLONG: return "路径太长";
    case ELOOP: return "路径中的符号链接太多";
    case EISDIR: return "它是一个文件夹";
    case EIO: return "读写磁盘时出错";
    case EBUSY:
    case ETXTBSY: return "文件正被占用";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case ENOMEM: return "内存不足";
    default: return "系统错误（错误码 " + std::to_string(config.SystemError()) + "）";
    }
}

int SaveVideoFolder(const std::string& folder, std::string& reason)
{
    static const char* const kKey = "video.folder";
    const std::string path = ConfigFilePath();
    ConfigFile config;
    config.Open(path); // a missing file is begun afresh; one that cannot be read is left alone
    if (!config.SetString(kKey, folder)) {
        switch (config.LastError()) {
        case ConfigFile::Error::kValueTooLong: reason = "目录名太长（超过 4096 字节）"; break;
        case ConfigFile::Error::kBadValue: reason = "目录名含有换行符，或以空白开头或结尾"; break;
        default: reason = ConfigErrorText(config); break;
        }
        LogError(&g_log, "cannot save the output folder into %s: %s: %s\n", path.c_str(), config.ErrorText().c_str(),
                 folder.c_str());
        return -1; // nothing was changed, nothing is written
    }
    if (!config.Save()) {
        reason = ConfigErrorText(config); // the settings file logged the cause
        // No second attempt on closing: the folder in use stays what the user is told it is.
        config.Discard();
        return -1;
    }
    return 0;
}

QString LoadStyleSheet()
{
    FILE* f = fopen(DataFilePath("default.skin").c_str(), "rb");
    if (!f)
        return QString();
    QString sheet;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
        std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
        if (text) {
            const size_t n = fread(text.get(), 1, static_cast<size_t>(size), f);
            if (n > 0)
                sheet = ToQString(std::string(text.get(), n));
        }
    }
    fclose(f);
    return sheet;
}
