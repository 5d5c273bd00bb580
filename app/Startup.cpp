#include "Startup.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <memory>

#include <QtGlobal>

#include "ConfigFile.h"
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
    if (!config.Open("default.cfg", 8192)) {
        config.Close();
        return -1;
    }
    config.GetString("video.folder", g_videoFolder);
    config.Close();
    return 0;
}

QString LoadStyleSheet()
{
    FILE* f = fopen("default.skin", "rb");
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
