/* What the stores' answers say, read the one way each store's entry in the
 * provider table (provider_table.h) points to: an error body reduced to the
 * words a person reads, and the size of an object from the headers of a
 * metadata answer.
 *
 * The stores' error bodies come in three shapes, which the reader tells
 * apart by their first character, so that a body from something in front of
 * a store (a proxy's HTML page, say) reads as well as the store's own: the
 * XML error document of S3 and Azure (<Error><Code>..</Code><Message>..
 * </Message>, Azure's message ending at its first line break, before its
 * RequestId and Time), the JSON error of GCS (its first "message"), and any
 * other text, HTML without its markup.
 *
 * Pure functions; std::string may throw std::bad_alloc. */
#ifndef NIMBRA_PROVIDERS_ANSWERS_H
#define NIMBRA_PROVIDERS_ANSWERS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

/* The most bytes of a reduced error body. */
constexpr size_t kReducedBodyBytes = 200;

/* A server's error body reduced to readable text (see above), whitespace
 * collapsed, cut to at most kReducedBodyBytes bytes (never inside a UTF-8
 * sequence, the cut marked with "..."). A body that a message quoted with
 * "... [truncated]" is read without that mark. "" for a blank body. */
std::string reduce_error_body(const std::string &body);

/* A metadata answer as the stores read its size: its status and its header
 * values by lower-case name ("" when absent). */
struct metadata_answer {
    long status = 0;
    std::function<std::string(const char *name)> header;
};

/* A decimal header value of at most 18 digits; -1 for anything else. */
int64_t decimal_header(const std::string &text);

/* The sizes the stores' answers tell, -1 when the answer tells none:
 * Content-Length (S3, GCS: the answer to a HEAD); x-ms-blob-content-length,
 * else Content-Length (Azure); and for a store that is asked with a one-byte
 * range (plain HTTP), the total of its Content-Range unless the answer is a
 * 200 (a server that ignored the range), which is read as Azure's. */
int64_t content_length_size(const metadata_answer &answer);
int64_t blob_size(const metadata_answer &answer);
int64_t range_probe_size(const metadata_answer &answer);

#endif
