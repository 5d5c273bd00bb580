#include "Recorder.h"

#include <cctype>
#include <cstring>

Recorder::Recorder(RecorderCallback* callback)
    : m_callback(callback)
{
}

Recorder::~Recorder()
{
    Close();
}

int Recorder::ParseGuid(const char* text, char canonical[39])
{
    if (!text)
        return -1;
    // Reads at most 39 bytes: the 38 characters and the terminating NUL.
    if (strnlen(text, 39) != 38 || text[0] != '{' || text[37] != '}')
        return -1;
    for (int i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !isxdigit(c))
            return -1;
    }
    for (int i = 0; i < 38; ++i)
        canonical[i] = char(toupper(static_cast<unsigned char>(text[i])));
    canonical[38] = '\0';
    return 0;
}
