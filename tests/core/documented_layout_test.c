/* A caller of the C interface that knows only the documented layouts.
 *
 * Plain C, and on purpose not compiled against the library's headers: every
 * record a caller allocates or fills (the backend operation table, the
 * provider descriptor, the request and the response-header records) is
 * written out here from its documentation, and each is followed by a canary.
 * Should the library read or write past a record's documented end, the
 * canary says so: written bytes change it, and a pointer or function read
 * from it is an address nothing lives at (0xA5...), which crashes. Built and
 * run with the other core tests, also under AddressSanitizer.
 *
 * The caller-defined provider is used against a real server on loopback
 * (nginx, started through tests/servers/launch.py), answering 404.
 *
 * Such a caller's own four-slot backend also sees exactly the documented
 * request pattern in the settings users get: whole aligned blocks, one
 * read_range per missed block in ascending order, the last block only up to
 * the object's end, the size once from get_size, nothing read ahead. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <curl/curl.h>

#ifndef NIMBRA_REPO_DIR
#error "NIMBRA_REPO_DIR (the repository's path) must be defined by the build"
#endif

/* ---- The documented records ------------------------------------------ */

typedef struct doc_stream doc_stream; /* opaque here: only the functions touch it */

typedef struct doc_backend_ops {
    int64_t (*read_range)(void *context, doc_stream *stream, int64_t offset, int64_t length, void *buffer);
    int64_t (*get_size)(void *context, doc_stream *stream);
    void (*free)(void *context);
    const char *(*last_error)(void *context);
} doc_backend_ops;

typedef struct doc_curl_request {
    char url[6160];
    struct curl_slist *headers;
} doc_curl_request;

typedef struct doc_response_headers {
    int32_t status;
    int64_t range_start;
    int64_t range_total;
    int64_t content_length;
    int64_t blob_length;
    char content_type[128];
    char bucket_region[64];
    char request_id[128];
    int64_t requested_offset;
    int32_t abort_reason;
} doc_response_headers;

typedef struct doc_provider {
    const char *name;
    int (*sign)(const void *config, const char *range, int64_t now, doc_curl_request *request, char *error,
                size_t error_capacity);
    int (*hint)(const void *config, const doc_response_headers *headers, char *message, size_t capacity);
    const char *(*url)(const void *config);
    void (*free)(void *config);
} doc_provider;

/* ---- The documented entry points -------------------------------------- */

doc_stream *cloud_stream_create(const char *url, const doc_backend_ops *ops, void *context, int64_t block_size,
                                int64_t cache_bytes);
int64_t cloud_stream_read(doc_stream *stream, void *buffer, int64_t length);
int64_t cloud_stream_seek(doc_stream *stream, int64_t offset, int whence);
const char *cloud_stream_get_last_error(const doc_stream *stream);
void cloud_stream_close(doc_stream *stream);

void *curl_backend_create(const doc_provider *provider, void *config);
extern const doc_backend_ops curl_backend_vtable;

int curl_request_add_header(doc_curl_request *request, const char *line);
void *http_provider_create(const char *url, const char *auth, char *error, size_t error_capacity);
void *s3_provider_create(const char *location, const char *access_key, const char *secret_key, const char *region,
                         const char *session_token, const char *endpoint, int path_style, char *error,
                         size_t error_capacity);
void *gcs_provider_create(const char *location, const char *access_token, char *error, size_t error_capacity);
void *azure_provider_create(const char *location, const char *account_name, const char *account_key,
                            const char *sas_token, const char *access_token, const char *endpoint_suffix,
                            const char *endpoint, char *error, size_t error_capacity);
extern const doc_provider http_provider, s3_provider, gcs_provider, azure_provider;

/* ---- Checks ------------------------------------------------------------ */

static int failures = 0;

#define CHECK(condition, ...)                                                         \
    do {                                                                              \
        if (!(condition)) {                                                           \
            failures++;                                                               \
            fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #condition);   \
            fprintf(stderr, __VA_ARGS__);                                             \
            fputc('\n', stderr);                                                      \
        }                                                                             \
    } while (0)

#define CANARY_BYTE 0xA5
enum { CANARY_SIZE = 64 };

static void fill_canary(unsigned char *canary)
{
    memset(canary, CANARY_BYTE, CANARY_SIZE);
}

static int canary_intact(const unsigned char *canary)
{
    for (int i = 0; i < CANARY_SIZE; i++) {
        if (canary[i] != CANARY_BYTE)
            return 0;
    }
    return 1;
}

/* ---- A backend of four slots under the stream ------------------------- */

enum { OBJECT_SIZE = 3000 };

struct memory_object {
    unsigned char bytes[OBJECT_SIZE];
    int frees;
};

static int64_t memory_read_range(void *context, doc_stream *stream, int64_t offset, int64_t length, void *buffer)
{
    struct memory_object *object = context;
    (void) stream;
    if (offset < 0 || offset >= OBJECT_SIZE)
        return -1;
    if (length > OBJECT_SIZE - offset)
        length = OBJECT_SIZE - offset;
    memcpy(buffer, object->bytes + offset, (size_t) length);
    return length;
}

static int64_t memory_get_size(void *context, doc_stream *stream)
{
    (void) context;
    (void) stream;
    return OBJECT_SIZE;
}

static void memory_free(void *context)
{
    ((struct memory_object *) context)->frees++;
}

static const char *memory_last_error(void *context)
{
    (void) context;
    return "";
}

static void stream_with_four_slots(void)
{
    static struct memory_object object;
    for (int i = 0; i < OBJECT_SIZE; i++)
        object.bytes[i] = (unsigned char) (i * 7);
    struct {
        doc_backend_ops ops;
        unsigned char canary[CANARY_SIZE];
    } table;
    table.ops.read_range = memory_read_range;
    table.ops.get_size = memory_get_size;
    table.ops.free = memory_free;
    table.ops.last_error = memory_last_error;
    fill_canary(table.canary);

    doc_stream *stream = cloud_stream_create("memory://object", &table.ops, &object, 1024, 0);
    CHECK(stream != NULL, "cloud_stream_create gave no stream");
    if (stream == NULL)
        return;
    unsigned char buffer[2500];
    int64_t got = cloud_stream_read(stream, buffer, sizeof buffer);
    CHECK(got == (int64_t) sizeof buffer, "read %lld bytes (%s)", (long long) got, cloud_stream_get_last_error(stream));
    CHECK(got <= 0 || memcmp(buffer, object.bytes, (size_t) got) == 0, "the bytes read differ from the object's");
    got = cloud_stream_read(stream, buffer, sizeof buffer);
    CHECK(got == OBJECT_SIZE - 2500, "the second read gave %lld bytes", (long long) got);
    cloud_stream_close(stream);
    CHECK(object.frees == 1, "free was called %d times", object.frees);
    CHECK(canary_intact(table.canary), "the canary after the operation table changed");
}

/* ---- The request pattern a caller's own backend sees ------------------ */

enum { MiB = 1048576, PATTERN_SIZE = 2 * MiB + MiB / 2 + 100, MAX_CALLS = 64 };

struct recorded_call {
    char kind; /* 's' get_size, 'r' read_range */
    int64_t offset, length;
};

struct recording_object {
    struct recorded_call calls[MAX_CALLS];
    int count;
    int64_t fail_offset; /* read_range at this offset fails; -1: none */
};

static unsigned char pattern_byte(int64_t at)
{
    return (unsigned char) (at * 7 + (at >> 11));
}

static void record(struct recording_object *object, char kind, int64_t offset, int64_t length)
{
    if (object->count < MAX_CALLS) {
        struct recorded_call call = {kind, offset, length};
        object->calls[object->count] = call;
    }
    object->count++;
}

static int64_t recording_read_range(void *context, doc_stream *stream, int64_t offset, int64_t length, void *buffer)
{
    struct recording_object *object = context;
    (void) stream;
    record(object, 'r', offset, length);
    if (offset == object->fail_offset || offset < 0 || offset + length > PATTERN_SIZE)
        return -1;
    for (int64_t i = 0; i < length; i++)
        ((unsigned char *) buffer)[i] = pattern_byte(offset + i);
    return length;
}

static int64_t recording_get_size(void *context, doc_stream *stream)
{
    (void) stream;
    record(context, 's', 0, 0);
    return PATTERN_SIZE;
}

static const char *recording_last_error(void *context)
{
    (void) context;
    return "mine: the block is gone";
}

/* Compares the calls recorded so far with `want` (count entries). */
static void check_calls(const char *what, const struct recording_object *object, const struct recorded_call *want,
                        int count)
{
    int same = object->count == count;
    for (int i = 0; same && i < count; i++)
        same = object->calls[i].kind == want[i].kind && object->calls[i].offset == want[i].offset &&
               object->calls[i].length == want[i].length;
    if (same)
        return;
    failures++;
    fprintf(stderr, "%s: the backend saw %d call(s):", what, object->count);
    for (int i = 0; i < object->count && i < MAX_CALLS; i++)
        fprintf(stderr, " %c(%lld, %lld)", object->calls[i].kind, (long long) object->calls[i].offset,
                (long long) object->calls[i].length);
    fprintf(stderr, "; wanted %d\n", count);
}

static int bytes_match(const unsigned char *got, int64_t from, int64_t count)
{
    for (int64_t i = 0; i < count; i++) {
        if (got[i] != pattern_byte(from + i))
            return 0;
    }
    return 1;
}

static void four_slot_request_pattern(void)
{
    static const doc_backend_ops table = {recording_read_range, recording_get_size, NULL, recording_last_error};
    static unsigned char buffer[2 * MiB];
    struct recording_object object;
    memset(&object, 0, sizeof object);
    object.fail_offset = -1;

    /* A cold 10-byte read across the first block boundary: the two whole
     * blocks it touches, then nothing more for reads within them. */
    doc_stream *stream = cloud_stream_create("mine://object", &table, &object, 0, 0);
    CHECK(stream != NULL, "cloud_stream_create gave no stream");
    if (stream == NULL)
        return;
    cloud_stream_seek(stream, MiB - 5, 0);
    int64_t got = cloud_stream_read(stream, buffer, 10);
    CHECK(got == 10 && bytes_match(buffer, MiB - 5, 10), "the 10-byte read gave %lld", (long long) got);
    const struct recorded_call cold[] = {{'s', 0, 0}, {'r', 0, MiB}, {'r', MiB, MiB}};
    check_calls("a cold read across a block boundary", &object, cold, 3);
    got = cloud_stream_read(stream, buffer, 100);
    CHECK(got == 100 && bytes_match(buffer, MiB + 5, 100), "the next read gave %lld", (long long) got);
    check_calls("a sequential read within the cached block: nothing read ahead", &object, cold, 3);

    /* On to the end: the last block up to the object's end, and no more. */
    got = cloud_stream_read(stream, buffer, 2 * MiB);
    CHECK(got == PATTERN_SIZE - (MiB + 105) && bytes_match(buffer, MiB + 105, got), "the read to the end gave %lld",
          (long long) got);
    const struct recorded_call to_end[] = {{'s', 0, 0}, {'r', 0, MiB}, {'r', MiB, MiB},
                                           {'r', 2 * MiB, PATTERN_SIZE - 2 * MiB}};
    check_calls("reading to the end", &object, to_end, 4);
    CHECK(cloud_stream_read(stream, buffer, 10) == 0, "a read at the end gave bytes");
    check_calls("a read at the end", &object, to_end, 4);
    cloud_stream_close(stream);

    /* A small read elsewhere fetches its whole block, and a read whose later
     * block fails returns the bytes before it; the next read meets the
     * failure with the backend's text. */
    memset(&object, 0, sizeof object);
    object.fail_offset = MiB;
    stream = cloud_stream_create("mine://object", &table, &object, 0, 0);
    CHECK(stream != NULL, "cloud_stream_create gave no stream");
    if (stream == NULL)
        return;
    cloud_stream_seek(stream, 2 * MiB + 7, 0);
    got = cloud_stream_read(stream, buffer, 10);
    CHECK(got == 10 && bytes_match(buffer, 2 * MiB + 7, 10), "the small read gave %lld", (long long) got);
    cloud_stream_seek(stream, MiB - 100, 0);
    got = cloud_stream_read(stream, buffer, 1000);
    CHECK(got == 100 && bytes_match(buffer, MiB - 100, 100), "the read over a failing block gave %lld",
          (long long) got);
    got = cloud_stream_read(stream, buffer, 1000);
    CHECK(got == -1 && strcmp(cloud_stream_get_last_error(stream), "mine: the block is gone") == 0,
          "the read of the failing block gave %lld (%s)", (long long) got, cloud_stream_get_last_error(stream));
    const struct recorded_call failing[] = {{'s', 0, 0},     {'r', 2 * MiB, PATTERN_SIZE - 2 * MiB},
                                            {'r', 0, MiB},   {'r', MiB, MiB},
                                            {'r', MiB, MiB}};
    check_calls("a small read elsewhere, then a failing block", &object, failing, 5);
    cloud_stream_close(stream);
}

/* ---- The built-in providers' sign and hint ---------------------------- */

static void sign_into_documented_request(const char *what, const doc_provider *provider, void *config,
                                         const char *expected_url, int expected_lines)
{
    struct {
        doc_curl_request request;
        unsigned char canary[CANARY_SIZE];
    } box;
    memset(&box.request, 0, sizeof box.request);
    fill_canary(box.canary);
    char error[512] = "";
    int result = provider->sign(config, "bytes=0-1048575", 1700000000, &box.request, error, sizeof error);
    CHECK(result == 0, "%s: sign returned %d (%s)", what, result, error);
    CHECK(strcmp(box.request.url, expected_url) == 0, "%s: url '%s'", what, box.request.url);
    int lines = 0;
    for (const struct curl_slist *line = box.request.headers; line != NULL; line = line->next)
        lines++;
    CHECK(lines == expected_lines, "%s: %d header lines", what, lines);
    CHECK(canary_intact(box.canary), "%s: the canary after the request changed", what);
    curl_slist_free_all(box.request.headers);
    provider->free(config);
}

static void sign_each_provider(void)
{
    char error[512];
    sign_into_documented_request("HTTP", &http_provider,
                                 http_provider_create("https://example.org/data/file.tarn", "Bearer abc", error,
                                                      sizeof error),
                                 "https://example.org/data/file.tarn", 1);
    sign_into_documented_request("S3", &s3_provider,
                                 s3_provider_create("s3://bucket/key.tarn", "AKID", "SECRET", "us-east-1", "TOKEN",
                                                    NULL, -1, error, sizeof error),
                                 "https://bucket.s3.us-east-1.amazonaws.com/key.tarn", 4);
    sign_into_documented_request("GCS", &gcs_provider,
                                 gcs_provider_create("gs://bucket/key.tarn", "ya29.token", error, sizeof error),
                                 "https://storage.googleapis.com/bucket/key.tarn", 1);
    sign_into_documented_request("Azure", &azure_provider,
                                 azure_provider_create("az://container/blob.tarn", "account", "a2V5", NULL, NULL,
                                                       NULL, NULL, error, sizeof error),
                                 "https://account.blob.core.windows.net/container/blob.tarn", 3);
    sign_into_documented_request("Azure SAS", &azure_provider,
                                 azure_provider_create("az://container/blob.tarn", "account", NULL, "?sv=1&sig=x",
                                                       NULL, NULL, NULL, error, sizeof error),
                                 "https://account.blob.core.windows.net/container/blob.tarn?sv=1&sig=x", 0);

    /* A URL longer than the record holds is refused, with a message, never cut. */
    char url[7001];
    memcpy(url, "https://example.org/", 20);
    memset(url + 20, 'a', sizeof url - 21);
    url[sizeof url - 1] = '\0';
    void *config = http_provider_create(url, NULL, error, sizeof error);
    CHECK(config != NULL, "a URL of 7000 characters: %s", error);
    if (config != NULL) {
        struct {
            doc_curl_request request;
            unsigned char canary[CANARY_SIZE];
        } box;
        memset(&box.request, 0, sizeof box.request);
        fill_canary(box.canary);
        int result = http_provider.sign(config, "bytes=0-0", 0, &box.request, error, sizeof error);
        CHECK(result != 0, "a URL of 7000 characters was signed into a request of 6160 bytes");
        CHECK(strstr(error, "7000") != NULL && strstr(error, "6159") != NULL, "message '%s'", error);
        CHECK(canary_intact(box.canary), "the canary after the request changed");
        curl_slist_free_all(box.request.headers);
        http_provider.free(config);
    }
}

static void hint_with_documented_headers(const char *what, const doc_provider *provider, void *config, int status,
                                         const char *bucket_region, const char *expected)
{
    struct {
        doc_response_headers headers;
        unsigned char canary[CANARY_SIZE];
    } box;
    memset(&box.headers, 0, sizeof box.headers);
    fill_canary(box.canary);
    box.headers.status = status;
    box.headers.range_start = box.headers.range_total = box.headers.content_length = box.headers.blob_length = -1;
    snprintf(box.headers.bucket_region, sizeof box.headers.bucket_region, "%s", bucket_region);
    char message[4096] = "HTTP 400 accessing 'somewhere'";
    provider->hint(config, &box.headers, message, sizeof message);
    CHECK(strstr(message, expected) != NULL, "%s: message '%s'", what, message);
    CHECK(canary_intact(box.canary), "%s: the canary after the response headers changed", what);
    provider->free(config);
}

static void hint_each_provider(void)
{
    char error[512];
    hint_with_documented_headers("S3", &s3_provider,
                                 s3_provider_create("s3://bucket/key", "AKID", "SECRET", "us-east-1", NULL, NULL, -1,
                                                    error, sizeof error),
                                 400, "eu-west-1", "bucket region is 'eu-west-1'");
    hint_with_documented_headers("Azure", &azure_provider,
                                 azure_provider_create("az://container/blob", "account", NULL, NULL, NULL, NULL,
                                                       NULL, error, sizeof error),
                                 404, "", "sent anonymously");
    hint_with_documented_headers("GCS", &gcs_provider, gcs_provider_create("gs://bucket/key", NULL, error, sizeof error),
                                 403, "", "sent anonymously");
}

/* ---- A caller's own provider against a server that answers 404 -------- */

struct caller_config {
    char url[256];
    int signs;
    int hints;
    int arrived_empty;
    int status_seen;
    int frees;
};

static int caller_sign(const void *config, const char *range, int64_t now, doc_curl_request *request, char *error,
                       size_t error_capacity)
{
    struct caller_config *c = (struct caller_config *) config;
    (void) range;
    (void) now;
    (void) error;
    (void) error_capacity;
    c->signs++;
    c->arrived_empty = request->url[0] == '\0' && request->headers == NULL;
    snprintf(request->url, sizeof request->url, "%s", c->url);
    return curl_request_add_header(request, "X-Caller: yes");
}

static int caller_hint(const void *config, const doc_response_headers *headers, char *message, size_t capacity)
{
    struct caller_config *c = (struct caller_config *) config;
    c->hints++;
    c->status_seen = headers->status;
    size_t length = strlen(message);
    if (length + 1 < capacity)
        snprintf(message + length, capacity - length, " [caller's hint]");
    return 0;
}

static const char *caller_url(const void *config)
{
    return ((const struct caller_config *) config)->url;
}

static void caller_free(void *config)
{
    ((struct caller_config *) config)->frees++;
}

/* Starts nginx over an empty directory; its port, or 0 (with *pid -1). */
static int start_server(char *root, pid_t *pid)
{
    *pid = -1;
    char path[512];
    char port_file[600];
    snprintf(path, sizeof path, "%s/tests/servers/launch.py", NIMBRA_REPO_DIR);
    snprintf(port_file, sizeof port_file, "%s/port", root);
    pid_t child = fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
        }
        execl("/usr/bin/python3", "python3", path, "nginx", "--root", root, "--state-dir", root, (char *) NULL);
        _exit(127);
    }
    *pid = child;
    for (int i = 0; i < 600; i++) { /* up to a minute on a busy machine */
        FILE *f = fopen(port_file, "r");
        if (f != NULL) {
            int port = 0;
            int read = fscanf(f, "%d", &port);
            fclose(f);
            if (read == 1 && port > 0)
                return port;
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) {
            *pid = -1;
            return 0;
        }
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return 0;
}

static void stop_server(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

static void caller_provider_on_404(void)
{
    char root[] = "/tmp/nimbra-layout-XXXXXX";
    if (mkdtemp(root) == NULL) {
        CHECK(0, "no temporary directory");
        return;
    }
    pid_t server;
    int port = start_server(root, &server);
    CHECK(port > 0, "nginx did not start");
    if (port > 0) {
        struct {
            doc_provider provider;
            unsigned char canary[CANARY_SIZE];
        } box;
        box.provider.name = "MINE";
        box.provider.sign = caller_sign;
        box.provider.hint = caller_hint;
        box.provider.url = caller_url;
        box.provider.free = caller_free;
        fill_canary(box.canary);
        static struct caller_config config;
        snprintf(config.url, sizeof config.url, "http://127.0.0.1:%d/missing.tarn", port);

        void *backend = curl_backend_create(&box.provider, &config);
        CHECK(backend != NULL, "curl_backend_create gave no backend");
        if (backend != NULL) {
            int64_t size = curl_backend_vtable.get_size(backend, NULL);
            const char *error = curl_backend_vtable.last_error(backend);
            CHECK(size < 0, "a missing object has the size %lld", (long long) size);
            CHECK(strncmp(error, "MINE: ", 6) == 0 && strstr(error, "404") != NULL &&
                      strstr(error, "[caller's hint]") != NULL,
                  "message '%s'", error);
            CHECK(config.signs == 1 && config.arrived_empty, "signed %d times, the request arrived %s", config.signs,
                  config.arrived_empty ? "empty" : "filled");
            CHECK(config.hints == 1 && config.status_seen == 404, "hint called %d times, with status %d", config.hints,
                  config.status_seen);
            curl_backend_vtable.free(backend);
        }
        CHECK(config.frees == 1, "the configuration was freed %d times", config.frees);
        CHECK(canary_intact(box.canary), "the canary after the descriptor changed");
    }
    stop_server(server);
    char command[600];
    snprintf(command, sizeof command, "rm -rf '%s'", root);
    if (system(command) != 0)
        fprintf(stderr, "could not remove %s\n", root);
}

int main(void)
{
    curl_global_init(CURL_GLOBAL_ALL);
    stream_with_four_slots();
    four_slot_request_pattern();
    sign_each_provider();
    hint_each_provider();
    caller_provider_on_404();
    curl_global_cleanup();
    if (failures > 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("documented layouts: all checks passed\n");
    return 0;
}
