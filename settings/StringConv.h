#pragma once

#include <string>

#include <QString>

// Narrow strings (file paths, settings values) are in the system's 8-bit
// encoding; the toolkit's strings are Unicode.
QString ToQString(const std::string& text);
std::string FromQString(const QString& text);
