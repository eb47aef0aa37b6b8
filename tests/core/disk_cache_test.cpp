// The disk cache on a real folder, with real processes where processes matter.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk_cache/disk_cache.h"

namespace fs = std::filesystem;

namespace {

const int64_t kMiB = 1048576;
const std::string kKey = "https://127.0.0.1:9/data/cube.tarn";

std::vector<unsigned char> object_bytes(int64_t offset, int64_t length, int version)
{
    std::vector<unsigned char> out(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i)
        out[size_t(i)] = (unsigned char)((((offset + i) >> 8) * 131 + (offset + i) * 7 + version * 17) & 0xff);
    return out;
}

std::vector<std::string> entry_files(const std::string &folder)
{
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            files.push_back(e.path().string());
    return files;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiskCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/nimbra-disk-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        ASSERT_TRUE(disk_cache_configure(folder, 64 * kMiB));
        disk_cache_clear();
        disk_cache_take_warning();
    }
    void TearDown() override
    {
        disk_cache_configure("", 0);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    void store(disk_object &object, int64_t offset, int64_t length, int version = 1)
    {
        std::vector<unsigned char> bytes = object_bytes(offset, length, version);
        object.store(offset, bytes.data(), length);
    }
    // Reads through a fresh open, as the next session would.
    bool reads_right(const std::string &identity, int64_t offset, int64_t length, int version = 1)
    {
        std::unique_ptr<disk_object> object = disk_object_open(kKey, identity);
        std::vector<unsigned char> out(static_cast<size_t>(length));
        return object && object->read(offset, length, out.data()) &&
               out == object_bytes(offset, length, version);
    }
    std::string folder;
};

TEST_F(DiskCache, ALaterOpenReadsWhatAnEarlierOneStored)
{
    std::unique_ptr<disk_object> object = disk_object_open(kKey, "etag:\"a\"");
    ASSERT_TRUE(object);
    store(*object, 0, kMiB);
    store(*object, kMiB, 1000);
    store(*object, 3 * kMiB + 5, 40); // a planned piece, alone in its block

    EXPECT_TRUE(reads_right("etag:\"a\"", 0, kMiB + 1000)); // across two entries
    EXPECT_TRUE(reads_right("etag:\"a\"", kMiB - 3, 10));
    EXPECT_TRUE(reads_right("etag:\"a\"", 3 * kMiB + 10, 20)); // inside the piece
    EXPECT_FALSE(reads_right("etag:\"a\"", kMiB + 990, 20));   // runs past what is held
    EXPECT_FALSE(reads_right("etag:\"a\"", 2 * kMiB, 10));
    disk_cache_counters counts = disk_cache_counts();
    EXPECT_EQ(counts.hits, 3);
    EXPECT_EQ(counts.misses, 2);
    EXPECT_EQ(counts.hit_bytes, kMiB + 1000 + 10 + 20);
    EXPECT_EQ(disk_cache_scan().entries, 3);
}

TEST_F(DiskCache, ANewIdentityNeverSeesTheOldBytesAndRetiresThem)
{
    store(*disk_object_open(kKey, "etag:\"a\""), 0, kMiB, 1);
    EXPECT_FALSE(reads_right("etag:\"b\"", 0, 100, 1));
    EXPECT_EQ(disk_cache_scan().entries, 0);
    EXPECT_FALSE(reads_right("etag:\"a\"", 0, 100, 1)); // the old version is gone for good

    // Another location keeps its own entries.
    store(*disk_object_open(kKey, "etag:\"b\""), 0, 100, 2);
    std::unique_ptr<disk_object> other = disk_object_open(kKey + "2", "etag:\"c\"");
    store(*other, 0, 100, 3);
    EXPECT_TRUE(reads_right("etag:\"b\"", 0, 100, 2));
    EXPECT_EQ(disk_object_open(kKey, ""), nullptr);
}

TEST_F(DiskCache, AnEntryThatFailsItsCheckIsRemovedAndCanBeStoredAgain)
{
    struct damage {
        const char *what;
        void (*apply)(const std::string &path);
    };
    const damage damages[] = {
        {"cut short", [](const std::string &p) { truncate(p.c_str(), 64 + 500); }},
        {"a byte of data flipped", [](const std::string &p) {
             std::string t = file_text(p);
             t[64 + 700] ^= 1;
             std::ofstream(p, std::ios::binary) << t;
         }},
        {"a byte of the header flipped", [](const std::string &p) {
             std::string t = file_text(p);
             t[9] ^= 1;
             std::ofstream(p, std::ios::binary) << t;
         }},
        {"a byte appended", [](const std::string &p) { std::ofstream(p, std::ios::app) << 'x'; }},
        {"emptied", [](const std::string &p) { truncate(p.c_str(), 0); }},
        {"another identity's entry put in its place", [](const std::string &p) {
             std::string t = file_text(p);
             t[24] ^= 0x55; // the identity field
             std::ofstream(p, std::ios::binary) << t;
         }},
    };
    for (const damage &d : damages) {
        SCOPED_TRACE(d.what);
        disk_cache_clear();
        store(*disk_object_open(kKey, "etag:\"a\""), 0, 1000);
        std::vector<std::string> files = entry_files(folder);
        ASSERT_EQ(files.size(), 1u);
        d.apply(files[0]);

        EXPECT_FALSE(reads_right("etag:\"a\"", 100, 10));
        EXPECT_FALSE(fs::exists(files[0]));
        EXPECT_EQ(disk_cache_counts().bad_entries, 1);
        store(*disk_object_open(kKey, "etag:\"a\""), 0, 1000);
        EXPECT_TRUE(reads_right("etag:\"a\"", 100, 10));
    }
}

TEST_F(DiskCache, TheLeastRecentlyUsedGoFirstAtTheLimit)
{
    ASSERT_TRUE(disk_cache_configure(folder, 4 * kMiB));
    std::unique_ptr<disk_object> object = disk_object_open(kKey, "etag:\"a\"");
    for (int64_t block = 0; block < 3; ++block)
        store(*object, block * kMiB, kMiB);
    std::vector<unsigned char> out(kMiB);
    ASSERT_TRUE(object->read(0, kMiB, out.data())); // block 0 is now the most recent
    for (int64_t block = 3; block < 5; ++block)
        store(*object, block * kMiB, kMiB);

    EXPECT_LE(disk_cache_scan().bytes, 4 * kMiB);
    EXPECT_TRUE(reads_right("etag:\"a\"", 0, kMiB));
    EXPECT_FALSE(reads_right("etag:\"a\"", kMiB, kMiB));
    EXPECT_TRUE(reads_right("etag:\"a\"", 4 * kMiB, kMiB));
}

TEST_F(DiskCache, AFolderThatCantBeWrittenWarnsOnceAndReadsGoOn)
{
    // A path below a file can never become a folder, whoever runs the test.
    std::string file = folder + "/plain";
    std::ofstream(file) << "x";
    EXPECT_FALSE(disk_cache_configure(file + "/cache", 64 * kMiB));
    EXPECT_NE(disk_cache_take_warning().find("is not a folder"), std::string::npos);
    std::unique_ptr<disk_object> object = disk_object_open(kKey, "etag:\"a\"");
    ASSERT_TRUE(object);
    store(*object, 0, 100);
    std::vector<unsigned char> out(100);
    EXPECT_FALSE(object->read(0, 100, out.data()));
    EXPECT_EQ(disk_cache_take_warning(), "");

    // A full disk, in a process of its own whose files may not grow past 64 KiB.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = {65536, 65536};
        setrlimit(RLIMIT_FSIZE, &small);
        disk_cache_configure(folder + "/full", 64 * kMiB);
        std::unique_ptr<disk_object> full = disk_object_open(kKey, "etag:\"a\"");
        std::vector<unsigned char> bytes = object_bytes(0, kMiB, 1);
        full->store(0, bytes.data(), kMiB);
        std::string first = disk_cache_take_warning();
        full->store(kMiB, bytes.data(), kMiB);
        bool once = first.find("is full") != std::string::npos && disk_cache_take_warning().empty();
        bool no_partial = disk_cache_scan().entries == 0;
        _exit(once && no_partial ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DiskCache, NoSecretReachesTheFolder)
{
    struct key_case {
        const char *url;
        const char *key;
    };
    const key_case cases[] = {
        {"https://user:pa55word@127.0.0.1:9000/b/k.tarn", "https://127.0.0.1:9000/b/k.tarn"},
        {"https://127.0.0.1/b/k.tarn?versionId=7&X-Amz-Signature=feedface&X-Amz-Credential=AKIDX"
         "&X-Amz-Security-Token=tok3n",
         "https://127.0.0.1/b/k.tarn?versionId=7"},
        {"https://127.0.0.1/c/k.tarn?sv=2022&se=2030-01-01&sp=r&sig=c2FzLXNpZw%3D%3D#frag",
         "https://127.0.0.1/c/k.tarn"},
        {"https://127.0.0.1/k.tarn?generation=12&GoogleAccessId=svc&Signature=abc&Expires=9",
         "https://127.0.0.1/k.tarn?generation=12"},
        {"https://127.0.0.1/k.tarn?file=a&%73ig=hidden", "https://127.0.0.1/k.tarn?file=a"},
    };
    for (const key_case &c : cases)
        EXPECT_EQ(disk_cache_location_key(c.url), c.key) << c.url;

    std::unique_ptr<disk_object> object =
        disk_object_open(disk_cache_location_key(cases[1].url), "etag:\"a\"");
    store(*object, 0, 4096);
    for (const auto &e : fs::recursive_directory_iterator(folder)) {
        std::string text = e.path().string() + (e.is_regular_file() ? file_text(e.path()) : "");
        for (const char *secret : {"feedface", "AKIDX", "tok3n", "k.tarn", "versionId"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << e.path();
        if (e.is_regular_file()) {
            EXPECT_EQ(e.status().permissions() & fs::perms::others_all, fs::perms::none);
        }
    }
}

// Four processes read one cold object at once, each storing what it misses,
// through twenty versions of it: every read either misses or gives exactly
// the bytes of the version it asked for.
TEST_F(DiskCache, ProcessesSharingOneColdObjectNeverReadAPartialEntry)
{
    const int kProcesses = 4, kRounds = 20, kBlocks = 4;
    const int64_t kBlock = 1024 * 1024;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int wrong = 0, hits = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::string identity = "etag:\"" + std::to_string(round) + "\"";
                for (int pass = 0; pass < 2; ++pass) {
                    std::unique_ptr<disk_object> object = disk_object_open(kKey, identity);
                    for (int b = 0; b < kBlocks; ++b) {
                        int64_t offset = ((b + p) % kBlocks) * kBlock;
                        std::vector<unsigned char> want = object_bytes(offset, kBlock, round);
                        std::vector<unsigned char> out(static_cast<size_t>(kBlock));
                        if (object->read(offset, kBlock, out.data())) {
                            hits += 1;
                            wrong += out != want;
                        } else {
                            object->store(offset, want.data(), kBlock);
                        }
                    }
                }
            }
            _exit(wrong == 0 && hits > 0 && disk_cache_counts().bad_entries == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

} // namespace
