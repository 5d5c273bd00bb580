// Sound device identifiers on random text: the parser of the brace form, the
// identifier made from a device's name, and the copy of device texts into
// their fixed fields.
//
// Input: u8 field size, then the text (cut at its first NUL).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AudioInputDevice.h"
#include "FuzzInput.h"
#include "Recorder.h"

namespace {
void Fail(const char* what, const std::string& text)
{
    fprintf(stderr, "sound_device_id_fuzz: %s (%zu bytes)\n", what, text.size());
    abort();
}

bool IsCanonical(const char* id)
{
    if (strlen(id) != 38 || id[0] != '{' || id[37] != '}')
        return false;
    for (int i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (dash ? c != '-' : !(isdigit(c) || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const size_t field = in.U8();
    // A heap copy of exactly the text and its NUL, so that reading past it is caught.
    const std::string text(reinterpret_cast<const char*>(in.Rest()), strnlen(reinterpret_cast<const char*>(in.Rest()), in.RestSize()));
    std::unique_ptr<char[]> str(new char[text.size() + 1]);
    memcpy(str.get(), text.c_str(), text.size() + 1);

    char canonical[39];
    if (Recorder::ParseGuid(str.get(), canonical) == 0) {
        if (!IsCanonical(canonical) || strcasecmp(canonical, str.get()) != 0)
            Fail("a parsed identifier is not the upper-case form of its text", text);
        char twice[39];
        if (Recorder::ParseGuid(canonical, twice) != 0 || strcmp(twice, canonical) != 0)
            Fail("a canonical identifier does not parse as itself", text);
    }

    char made[39];
    memset(made, 'X', sizeof(made));
    SoundDeviceGuid(str.get(), made);
    char parsed[39];
    if (!IsCanonical(made) || Recorder::ParseGuid(made, parsed) != 0 || strcmp(parsed, made) != 0)
        Fail("a device's identifier is not in canonical form", text);

    // The field is a heap block of exactly its size: a write past it is caught.
    std::unique_ptr<char[]> dst(new char[field ? field : 1]);
    CopyDeviceText(field ? dst.get() : nullptr, field, str.get());
    if (field > 0) {
        const size_t len = strnlen(dst.get(), field);
        if (len >= field)
            Fail("a copied text is not terminated inside its field", text);
        if (text.compare(0, len, dst.get(), len) != 0)
            Fail("a copied text is not the start of its source", text);
        if (len < text.size()) {
            if (text.size() < field)
                Fail("a text that fits was cut", text);
            if (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
                Fail("a text was cut inside a character", text);
        }
    }
    return 0;
}
