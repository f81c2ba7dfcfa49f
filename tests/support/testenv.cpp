#include "support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "frontend/sysdep.h"
#include "frontend/sysdep_internal.h"

namespace {
std::string g_dir;

void remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
}

struct Cleanup {
    pid_t owner = getpid();
    ~Cleanup()
    {
        if (!g_dir.empty() && getpid() == owner && !std::getenv("ZEKO_KEEP_TEST_DIRS")) {
            remove_tree(g_dir);
        }
    }
} g_cleanup;
}  // namespace

void testenv_init()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeko-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    g_dir = tmpl;
    setenv("ZEKO_HOME", g_dir.c_str(), 1);
    sysdep_set_boot_path_for_tests(g_dir.c_str());
}

const std::string &testenv_dir()
{
    return g_dir;
}

std::string testenv_make_dir(const std::string &name)
{
    std::string path = g_dir + "/" + name;
    remove_tree(path);
    if (mkdir(path.c_str(), 0700) != 0) {
        throw std::runtime_error("mkdir failed: " + path);
    }
    return path;
}

std::string testenv_read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void testenv_write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
