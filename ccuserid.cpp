#include "ccuserid.h"

#include <pwd.h>
#include <unistd.h>

const char *ccuserid(const void * /*unused*/)
{
    const struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : nullptr;
}
