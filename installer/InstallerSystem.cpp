#include "InstallerSystem.h"

#include <cstdio>

#include "InstallerLogic.h"

std::string GetOsName()
{
    const std::string description = GetOsDescription();
    printf("os: %s.\n", description.c_str());
    return OsNameOf(description);
}

std::string GetBits()
{
    return BitsOf(sizeof(void*) == 8, IsWow64());
}
