#include <util/threadnames.h>

#include <algorithm>
#include <cstring>

#include <pthread.h>

namespace {
// Plain storage without a destructor, so the name stays readable while a
// thread is being torn down.
thread_local char g_thread_name[128]{};

void SetSystemThreadName(const std::string& name)
{
    // Linux keeps 15 bytes plus the terminator and refuses longer names, so
    // cut the name instead of losing it.
    char buf[16];
    const size_t n = std::min<size_t>(name.size(), sizeof(buf) - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    (void)pthread_setname_np(pthread_self(), buf);
}
} // namespace

void util::ThreadSetInternalName(const std::string& name)
{
    const size_t n = std::min(name.size(), sizeof(g_thread_name) - 1);
    std::memcpy(g_thread_name, name.data(), n);
    g_thread_name[n] = '\0';
}

void util::ThreadRename(const std::string& name)
{
    SetSystemThreadName("v-" + name);
    ThreadSetInternalName(name);
}

std::string util::ThreadGetInternalName()
{
    return std::string(g_thread_name);
}
