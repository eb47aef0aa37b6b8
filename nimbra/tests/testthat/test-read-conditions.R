# Failures while tarnlib reads a file that nimbraOpen() opened reach R as
# nimbra's classed conditions, through the condition hook nimbra registers
# with tarnlib; every other error stays tarnlib's plain one.

# tarnlib's own error of a kind (see ?tarnlib::tarn_error).
tarn_error_class <- function(kind) c(paste0("tarn_", kind, "_error"), "tarn_error", "error", "condition")

# Sets (with a secret) or removes (without) one key pair in the S3 server's
# credentials file, which the server re-reads on every request. The file is
# replaced whole, as the token server replaces it.
set_s3_key <- function(access_key, secret_key = "") {
  script <- paste(
    "import json, os, sys",
    "path, key, secret = sys.argv[1:4]",
    "with open(path, encoding='utf-8') as f: doc = json.load(f)",
    "kept = [c for c in doc.get('credentials', []) if c.get('access_key') != key]",
    "if secret: kept.append({'access_key': key, 'secret_key': secret})",
    "doc['credentials'] = kept",
    "with open(path + '.edit', 'w', encoding='utf-8') as f: json.dump(doc, f)",
    "os.replace(path + '.edit', path)", sep = "\n")
  path <- file.path(s3_files(), ".s3-credentials.json")
  status <- system2(server_python(), c("-c", shQuote(script), shQuote(path), shQuote(access_key),
                                       shQuote(secret_key)))
  if (status != 0) stop("editing the S3 server's credentials failed")
}

test_that("failures while reading an open remote file reach R with nimbra's classes and fields", {
  fault <- server("fault")
  s3 <- server("s3")
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old), add = TRUE)
  revoked <- paste0("AKIDREVOKED", toupper(unique_key()))
  on.exit(set_s3_key(revoked), add = TRUE)

  # The open makes one request (the first block, which tells the size); the
  # fault server's faults begin with the second, a block of grid/values.
  fault_case <- function(query, request_id = TRUE) {
    key <- unique_key()
    url <- fault$url(sprintf("sample.tarn?%s&request_id=R-%s&key=%s", query, key, key))
    list(open = function() {
      f <- nimbraOpen(url)
      expect_length(grep(key, server_requests(fault), fixed = TRUE), 1)
      f
    }, url = paste0(fault$url("sample.tarn"), "?***"),
    # A refusal names the server's request id; a changed object is no refusal.
    request_id = if (request_id) paste0("R-", key) else "")
  }
  http <- function(query, status, classes) {
    c(fault_case(query), list(classes = classes, kind = "http", status = status, provider = "HTTP"))
  }
  cases <- list(
    # The object is replaced by a version with other bytes after the open.
    replaced = c(fault_case("change_after=1", request_id = FALSE),
                 list(classes = "nimbra_changed_error", kind = "changed", status = 0L,
                      provider = "HTTP")),
    forbidden = http("fail_after=1&status=403", 403L,
                     c("nimbra_credentials_error", "nimbra_http_error")),
    missing = http("fail_after=1&status=404", 404L, "nimbra_http_error"),
    broken = http("fail_after=1&status=500", 500L, "nimbra_http_error"),
    # The S3 server stops knowing the key the file was opened with: its real
    # signature check refuses every later request.
    revoked = list(
      open = function() {
        set_s3_key(revoked, "revoked/Secret+Key")
        f <- nimbraOpen("s3://private/data/sample.tarn", access_key = revoked,
                        secret_key = "revoked/Secret+Key", region = "us-east-1",
                        endpoint = sprintf("http://127.0.0.1:%d", s3$port))
        set_s3_key(revoked)
        f
      },
      url = sprintf("http://127.0.0.1:%d/private/data/sample.tarn", s3$port),
      request_id = "^[0-9A-F]{16}$", classes = c("nimbra_credentials_error", "nimbra_http_error"),
      kind = "http", status = 403L, provider = "S3"))

  for (label in names(cases)) {
    case <- cases[[label]]
    f <- case$open()
    node <- tarnlib::tarn_node(f, "grid/values")
    e <- tryCatch(tarnlib::tarn_read(node), error = identity)
    expect_identical(class(e), c(case$classes, "nimbra_error", "error", "condition"), info = label)
    expect_identical(e[c("kind", "status", "provider", "url")],
                     case[c("kind", "status", "provider", "url")], info = label)
    if (label == "revoked") {
      expect_match(e$request_id, case$request_id, info = label)
      expect_match(conditionMessage(e), "InvalidAccessKeyId", info = label)
    } else {
      expect_identical(e$request_id, case$request_id, info = label)
    }
    expect_null(conditionCall(e))
    expect_false(grepl("key=|Secret", conditionMessage(e)), info = label)
    # Caught by its own class, as a user would write it.
    for (class in case$classes) {
      handlers <- stats::setNames(list(function(cond) "caught"), class)
      got <- do.call(tryCatch, c(list(quote(tarnlib::tarn_read(node, c(1, 1), c(600, 500)))),
                                 handlers))
      expect_identical(got, "caught", info = paste(label, class))
    }
    # An unrelated error on the same file right after is tarnlib's own.
    unrelated <- tryCatch(tarnlib::tarn_node(f, "no/such/node"), error = identity)
    expect_identical(class(unrelated), tarn_error_class("path"), info = label)
    # What the open read stays readable.
    expect_identical(tarnlib::tarn_ls(f), c("grid", "counts", "flags"), info = label)
    tarnlib::tarn_close(f)
  }
})

test_that("a user's handler can tell a missing object from a replaced one", {
  fault <- server("fault")
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  read_or_explain <- function(query) {
    f <- nimbraOpen(fault$url(sprintf("sample.tarn?%s&key=%s", query, unique_key())))
    on.exit(tarnlib::tarn_close(f))
    tryCatch(tarnlib::tarn_read(tarnlib::tarn_node(f, "grid/values")),
             nimbra_http_error = function(e) if (e$status == 404) "gone" else stop(e),
             nimbra_changed_error = function(e) "replaced")
  }
  expect_identical(read_or_explain("fail_after=2&status=404"), "gone")
  expect_identical(read_or_explain("change_after=2"), "replaced")
  expect_error(read_or_explain("fail_after=2&status=500"), class = "nimbra_http_error")
})

test_that("a stale failure never gives its class to a later, unrelated error", {
  fault <- server("fault")
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  local_path <- file.path(served_files(), "second.tarn")
  f <- nimbraOpen(fault$url(sprintf("sample.tarn?fail_after=2&status=404&key=%s", unique_key())))
  on.exit(tarnlib::tarn_close(f), add = TRUE)
  node <- tarnlib::tarn_node(f, "grid/values")

  # Each with the class of tarnlib's error it is.
  unrelated <- list(
    path = function() tarnlib::tarn_node(f, "no/such/node"),
    selection = function() tarnlib::tarn_read(node, c(601, 1), c(1, 1)),
    argument = function() tarnlib::tarn_add(f, "new", 1),
    selection = function() {
      g <- tarnlib::tarn_open(local_path)
      on.exit(tarnlib::tarn_close(g))
      tarnlib::tarn_read(tarnlib::tarn_node(g, "letters"), 30)
    })
  check_unrelated <- function(when) {
    for (i in seq_along(unrelated)) {
      label <- names(unrelated)[[i]]
      e <- tryCatch(unrelated[[i]](), error = identity)
      expect_identical(class(e), tarn_error_class(label), info = paste(when, i, label))
    }
  }
  # A failure that reached R as a classed condition is spent.
  expect_error(tarnlib::tarn_read(node), class = "nimbra_http_error")
  check_unrelated("after a classed read failure")
  # A failure that no error claimed (the read went past tarnlib's R function
  # to its routine) is not given to the errors that follow.
  unclaimed <- tryCatch(.Call(tarnlib:::C_tarn_r_read, node, NULL, NULL), error = identity)
  message <- conditionMessage(unclaimed)
  expect_match(message, "HTTP 404")
  check_unrelated("after an unclaimed read failure")
  # The record goes by the number that came with the failure, never by text:
  # an error of the very same text that no failure numbered is not dressed,
  # nor is a later failure of the same text taken for the earlier one.
  expect_null(nimbra:::read_failure_condition(simpleError(message), f))
  again <- tryCatch(.Call(tarnlib:::C_tarn_r_read, node, NULL, NULL), error = identity)
  expect_identical(conditionMessage(again), message)
  expect_false(identical(again$failure_id, unclaimed$failure_id))
  expect_null(.Call(nimbra:::nimbra_take_failure, unclaimed$failure_id))
  # The record goes to the error it belongs to, once.
  expect_identical(.Call(nimbra:::nimbra_take_failure, again$failure_id)$status, 404L)
  expect_null(.Call(nimbra:::nimbra_take_failure, again$failure_id))
  # Nor is the failure of another open.
  expect_error(nimbraOpen(fault$url(sprintf("sample.tarn?status=403&key=%s", unique_key()))),
               class = "nimbra_credentials_error")
  check_unrelated("after a failed open")
  # A new failure is classed again.
  expect_error(tarnlib::tarn_read(node), class = "nimbra_http_error")
})

test_that("a short answer fails that read with a classed error naming the URL, and is asked for again", {
  fault <- server("fault")
  for (serial in c(FALSE, TRUE)) {
    old <- nimbraOptions(max_connections = if (serial) 1 else 8, readahead_mb = if (serial) 0 else 64,
                         max_retries = 0)
    key <- unique_key()
    # The open's requests go through; the first one after them comes 100 bytes short.
    opened <- if (serial) 2 else 1
    f <- nimbraOpen(fault$url(sprintf("sample.tarn?only=%d&short_by=100&key=%s", opened + 1, key)))
    node <- tarnlib::tarn_node(f, "counts") # past the first block
    e <- tryCatch(tarnlib::tarn_read(node), error = identity)
    expect_s3_class(e, "nimbra_error")
    expect_match(conditionMessage(e), "ended after [0-9]+ bytes, before the end of the object", info = key)
    expect_true(grepl(fault$url("sample.tarn"), conditionMessage(e), fixed = TRUE) ||
                  identical(e$url, paste0(fault$url("sample.tarn"), "?***")))
    # Nothing short was kept: the next read fetches it whole.
    expect_identical(tarnlib::tarn_read(node), 1:100000)
    tarnlib::tarn_close(f)
    nimbraOptions(old)
  }
})
