// kalvo: disk images from zipcode sets and Lynx archives, built on zip2disk
// and cbmconvert. It answers the two command lines the emulator runs:
//
//   kalvo -zcreate <image> <dir/1!name>
//   kalvo -format <disk name>,<id> <d64|x64> <image> -unlynx <archive>
//
// Exit code 0 when the image was written.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t kBlockSize = 256;
// Tracks 1 to 17 have 21 sectors each, so 17 * 21 = 357 blocks lie before track 18.
constexpr size_t kBamOffset = 357 * kBlockSize;  // track 18, sector 0
constexpr size_t kDiskNameOffset = 0x90;
constexpr size_t kDiskIdOffset = 0xa2;

void usage()
{
    std::fprintf(stderr,
                 "Usage: kalvo -zcreate <image> <zipcode file 1!name>\n"
                 "       kalvo -format <name>,<id> <d64|x64> <image> -unlynx <archive>\n");
}

// A file name for a program that would take a leading '-' for an option.
std::string path_arg(const std::string &name)
{
    // "-x.d64" becomes "./-x.d64", which names the same file.
    return !name.empty() && name[0] == '-' ? "./" + name : name;
}

// Runs a program found through PATH, waits for it and returns its exit status, or -1 if it could
// not be started or did not exit normally. No shell is involved, so spaces and quotes in file
// names need no escaping.
int run(std::vector<std::string> words)
{
    std::vector<char *> argv;
    // The pointers refer to the strings in words, which must stay unchanged until the program has
    // been started.
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    // Returns the error number directly, so the message uses that value and not errno.
    int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        std::fprintf(stderr, "kalvo: cannot run %s: %s\n", argv[0], std::strerror(error));
        return -1;
    }
    int status;
    // A signal can interrupt the wait while the child is still running, so that case waits again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private directory for the tools' output, removed with everything in it.
class WorkDir {
public:
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp() fills in the X's in place; if it
    // fails, path_ stays empty, which ok() reports and the destructor takes as nothing to remove.
    WorkDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kalvo-XXXXXX";
        if (mkdtemp(tmpl.data())) {
            path_ = tmpl;
        }
    }
    ~WorkDir()
    {
        if (path_.empty()) {
            return;
        }
        // rmdir() needs an empty directory, so the files go first. Just one level is cleared,
        // which suits tools that leave plain files here.
        if (DIR *dir = opendir(path_.c_str())) {
            while (dirent *item = readdir(dir)) {
                if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
                    unlink((path_ + "/" + item->d_name).c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path_.c_str());
    }
    // A copy would remove the directory while the other object still uses it.
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Replaces data with the contents of the file. On a read error the result is false and data may
// hold a part of it.
bool read_file(const std::string &name, std::string &data)
{
    FILE *stream = std::fopen(name.c_str(), "rb");
    if (!stream) {
        return false;
    }
    data.clear();
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        data.append(buffer, count);
    }
    // Has to be asked before fclose(), after which the stream is gone.
    bool ok = !std::ferror(stream);
    std::fclose(stream);
    return ok;
}

// Creates or overwrites the file and returns true when every byte was taken and the close
// succeeded.
bool write_file(const std::string &name, const std::string &data)
{
    // O_NOFOLLOW makes the open fail if the name itself is a symbolic link. A new file is readable
    // and writable by its owner alone.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        // write() may take less than it was given, so the loop goes on from the bytes done so far.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write as late as the close, so its result counts.
    return close(fd) == 0;
}

// Tells the track count from the size alone: 683 blocks are 35 tracks, and five more tracks of 17
// sectors make 768. Other sizes give 0, which callers treat as an error.
int tracks_of(const std::string &image)
{
    if (image.size() == 683 * kBlockSize) {
        return 35;
    }
    if (image.size() == 768 * kBlockSize) {
        return 40;
    }
    return 0;
}

// Writes a D64 as it is, or as X64 behind the 64-byte header.
int write_image(const std::string &out, const std::string &image, bool x64)
{
    int tracks = tracks_of(image);
    if (tracks == 0) {
        std::fprintf(stderr, "kalvo: unexpected disk image size %zu\n", image.size());
        return 1;
    }
    std::string data;
    if (x64) {
        data.assign(64, '\0');
        const unsigned char header[] = {0x43, 0x15, 0x41, 0x64, 1, 2, 1,
                                        static_cast<unsigned char>(tracks), 1};
        // Nine bytes are set, with the track count in the eighth; the rest of the 64 stay zero.
        data.replace(0, sizeof header, reinterpret_cast<const char *>(header), sizeof header);
    }
    data += image;
    if (!write_file(out, data)) {
        std::fprintf(stderr, "kalvo: cannot write `%s': %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

// The disk name and ID in the BAM, as the drive's format command sets them.
void set_disk_name(std::string &image, const std::string &spec)
{
    // Splits at the first comma. Without one the whole text is the name and the ID is left to the
    // padding.
    size_t comma = spec.find(',');
    std::string name = spec.substr(0, comma);
    std::string id = comma == std::string::npos ? std::string() : spec.substr(comma + 1);
    // Writes exactly width bytes, cutting longer text and padding shorter text with $a0: "games"
    // becomes GAMES and eleven bytes of $a0. The image must already reach past the BAM, as nothing
    // is checked here.
    auto put = [&image](size_t offset, const std::string &text, size_t width) {
        for (size_t i = 0; i < width; i++) {
            unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0xa0;
            if (c >= 'a' && c <= 'z') {
                c = static_cast<unsigned char>(c - 'a' + 'A');  // PETSCII upper case
            }
            image[kBamOffset + offset + i] = static_cast<char>(c);
        }
    };
    put(kDiskNameOffset, name, 16);
    put(kDiskIdOffset, id, 2);
}

// Builds a D64 from a zipcode set, given the name of its first part. The tool writes into a
// private directory, and the output file is not touched until the result has been read back and
// its size accepted.
int zcreate(const std::string &out, const std::string &first_part)
{
    size_t slash = first_part.rfind('/');
    // The directory keeps its slash, so it can be joined again below: "set/1!game" is handed to
    // zip2disk as "set/game".
    std::string dir = slash == std::string::npos ? std::string() : first_part.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? first_part : first_part.substr(slash + 1);
    if (base.size() < 3 || base[1] != '!') {
        std::fprintf(stderr, "kalvo: `%s' is not a zipcode file name\n", first_part.c_str());
        return 1;
    }
    // zip2disk puts the "1!" to "4!" before the base name itself.
    WorkDir work;
    if (!work.ok()) {
        std::perror("kalvo: mkdtemp");
        return 1;
    }
    std::string image_name = work.file("image.d64");
    std::string image;
    // The image is read just when the tool reported success.
    if (run({"zip2disk", path_arg(dir + base.substr(2)), image_name}) != 0 ||
        !read_file(image_name, image)) {
        std::fprintf(stderr, "kalvo: zip2disk failed on `%s'\n", first_part.c_str());
        return 1;
    }
    return write_image(out, image, false);
}

// Unpacks a Lynx archive into a fresh D64, then sets the name and ID and writes it in the wanted
// format. An unknown format returns 2, like wrong usage, before any program is run.
int unlynx(const std::string &spec, const std::string &format, const std::string &out,
           const std::string &archive)
{
    bool x64 = strcasecmp(format.c_str(), "x64") == 0;
    if (!x64 && strcasecmp(format.c_str(), "d64") != 0) {
        std::fprintf(stderr, "kalvo: unknown image format `%s'\n", format.c_str());
        return 2;
    }
    WorkDir work;
    if (!work.ok()) {
        std::perror("kalvo: mkdtemp");
        return 1;
    }
    std::string image_name = work.file("image.d64");
    std::string image;
    // The "--" ends the options, so the archive name needs no path_arg(). Checking the size here
    // also makes sure that set_disk_name() finds a BAM to write to.
    if (run({"cbmconvert", "-v0", "-i0", "-D4", image_name, "-l", "--", archive}) != 0 ||
        !read_file(image_name, image) || tracks_of(image) == 0) {
        std::fprintf(stderr, "kalvo: cbmconvert failed on `%s'\n", archive.c_str());
        return 1;
    }
    set_disk_name(image, spec);
    return write_image(out, image, x64);
}

}  // namespace

int main(int argc, char **argv)
{
    // Both forms have a fixed number of words, so a missing or extra argument leads to the usage
    // text.
    if (argc == 4 && std::strcmp(argv[1], "-zcreate") == 0) {
        return zcreate(argv[2], argv[3]);
    }
    if (argc == 7 && std::strcmp(argv[1], "-format") == 0 &&
        std::strcmp(argv[5], "-unlynx") == 0) {
        return unlynx(argv[2], argv[3], argv[4], argv[6]);
    }
    usage();
    return 2;
}
