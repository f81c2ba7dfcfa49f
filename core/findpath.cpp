// Finding a file along a ';'-separated list of directories.

#include "core/findpath.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/util.h"

namespace {

// Removes empty and "." elements and resolves ".." (never above the root).
std::string normalise_path(std::string_view path) {
    // Serves as a stack of views into path: ".." pops the element before it, so "/a/./b/../c"
    // gives "/a/c".
    std::vector<std::string_view> elements;
    size_t pos = 0;
    // At pos == size one last, empty element is read and dropped; end + 1 then ends the loop.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view element = path.substr(pos, end - pos);
        if (element == "..") {
            if (!elements.empty()) {
                elements.pop_back();
            }
        } else if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        pos = end + 1;
    }
    std::string result;
    for (std::string_view element : elements) {
        result += '/';
        result += element;
    }
    return result.empty() ? "/" : result;
}

// Directories fail the regular-file test even when access would allow them.
bool is_readable_file(const std::string &path, int mode) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), mode) == 0;
}

}  // namespace

char *findpath_locate_file(const char *name, const char *path_list, int mode) {
    if (name == nullptr) {
        return nullptr;
    }

    // A name with a slash bypasses the list and is returned without checking that the file exists.
    // From "/home/u", "../x" gives "/home/x".
    if (strchr(name, '/') != nullptr) {
        std::string path;
        if (name[0] != '/') {
            char *cwd = util_get_current_dir();
            if (cwd == nullptr) {
                return nullptr;
            }
            path = cwd;
            free(cwd);
            path += '/';
        }
        path += name;
        return stralloc(normalise_path(path).c_str());
    }

    if (path_list == nullptr) {
        return nullptr;
    }
    std::string_view list(path_list);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        std::string_view dir = list.substr(pos, end - pos);
        // Advanced before the empty-entry test, whose continue would otherwise repeat the same
        // entry forever.
        pos = end + 1;
        if (dir.empty()) {
            continue;
        }
        std::string candidate(dir);
        // back() needs a non-empty string, which the test above ensures.
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        // The first match in list order wins; its path is returned as joined, not normalised, in a
        // copy the caller owns.
        if (is_readable_file(candidate, mode)) {
            return stralloc(candidate.c_str());
        }
    }
    return nullptr;
}
