# Objects without opening them: nimbraStat and nimbraList against the S3 test
# server (signatures checked by botocore), Azurite and the GCS test server.
listing_objects <- c("a.bin" = 3, "dir/b.bin" = 5, "dir/c.bin" = 7, "dir/sub/d.bin" = 11,
                     "e.bin" = 13)

# The objects above as files of a bucket folder, for the S3 and GCS servers.
write_listing_bucket <- function(root) {
  bucket <- file.path(root, "listing")
  for (name in names(listing_objects)) {
    path <- file.path(bucket, name)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    writeBin(as.raw(seq_len(listing_objects[[name]])), path)
  }
}

azurite_listing <- function() {
  if (!is.null(servers_env$azurite_listing)) return(servers_env$azurite_listing)
  s <- server("azurite")
  endpoint <- sprintf("http://127.0.0.1:%d/devstoreaccount1", s$port)
  files <- tempfile("azure-listing-")
  write_listing_bucket(files)
  pairs <- paste0(file.path(files, "listing", names(listing_objects)), "=", names(listing_objects))
  out <- system2(server_python(),
                 c(shQuote(file.path(repo_dir(), "tests", "servers", "azurite", "upload.py")),
                   endpoint, "listing", shQuote(pairs)), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) stop("uploading to Azurite failed:\n", paste(out, collapse = "\n"))
  servers_env$azurite_listing <- endpoint
  endpoint
}

# The requests a server logged after the first `before`.
requests_since <- function(s, before) {
  sent <- server_requests(s)
  sent[seq_along(sent) > before]
}

azurite_key <- "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="

# Per service: the scheme, the credentials that work (as arguments of
# nimbraList), credentials that are refused, and the server (for its log).
listing_services <- function() {
  s3 <- server("s3")
  write_listing_bucket(s3_files())
  gcs <- server("gcs")
  write_listing_bucket(gcs_files())
  list(
    s3 = list(scheme = "s3", server = s3,
              good = list(access_key = s3_test_credentials$access_key,
                          secret_key = s3_test_credentials$secret_key, session_token = "",
                          region = "us-east-1", endpoint = s3$url("")),
              bad = list(secret_key = "not-the-secret"), refused = 403L),
    gcs = list(scheme = "gs", server = gcs,
               good = list(access_token = gcs_test_token, endpoint = gcs$url("")),
               bad = list(access_token = "ya29.expired"), refused = 401L),
    azure = list(scheme = "az", server = NULL,
                 good = list(account_name = "devstoreaccount1", account_key = azurite_key,
                             sas_token = "", access_token = "", endpoint = azurite_listing()),
                 bad = list(account_key = "d3JvbmcgYnV0IHZhbGlkIGJhc2U2NCBrZXkgZm9yIHRlc3Rpbmc="),
                 refused = 403L))
}

list_with <- function(service, prefix, ..., extra = list()) {
  args <- c(list(paste0(service$scheme, "://", prefix)), list(...), service$good)
  args[names(extra)] <- extra
  do.call(nimbraList, args)
}

test_that("nimbraList lists every service alike: pages, delimiter, empty prefix", {
  for (service in listing_services()) {
    info <- service$scheme
    before <- if (!is.null(service$server)) length(server_requests(service$server))
    # Everything, one page of two entries at a time: three pages.
    all <- list_with(service, "listing", recursive = TRUE, page_size = 2)
    expect_identical(all$name, names(listing_objects), info = info)
    expect_identical(all$size, unname(listing_objects), info = info)
    expect_false(any(all$is_prefix), info = info)
    expect_s3_class(all$last_modified, "POSIXct")
    expect_false(anyNA(all$last_modified), info = info)
    if (!is.null(service$server)) {
      pages <- requests_since(service$server, before)
      expect_length(grep('"method": "GET"', pages), 3)
    }
    # One level: the "directory" is listed once, marked.
    top <- list_with(service, "listing/", recursive = FALSE, page_size = 2)
    expect_identical(top$name, c("a.bin", "dir/", "e.bin"), info = info)
    expect_identical(top$is_prefix, c(FALSE, TRUE, FALSE), info = info)
    expect_identical(top$size, c(3, NA, 13), info = info)
    below <- list_with(service, "listing/dir/")
    expect_identical(below$name, c("dir/b.bin", "dir/c.bin", "dir/sub/"), info = info)
    # A prefix that is not a whole segment matches as text does.
    expect_identical(list_with(service, "listing/dir/s", recursive = TRUE)$name, "dir/sub/d.bin",
                     info = info)
    none <- list_with(service, "listing/nothing/")
    expect_identical(nrow(none), 0L, info = info)
    expect_identical(names(none), c("name", "size", "last_modified", "is_prefix"), info = info)
  }
})

test_that("nimbraList takes a glob in the key: the literal part is listed, the names filtered", {
  cases <- list(
    list("listing/*.bin", FALSE, c("a.bin", "e.bin")),
    list("listing/dir/?.bin", FALSE, c("dir/b.bin", "dir/c.bin")),
    list("listing/dir/[b-c].bin", FALSE, c("dir/b.bin", "dir/c.bin")),
    list("listing/[!a]*", FALSE, c("dir/", "e.bin")),
    list("listing/d*", TRUE, c("dir/b.bin", "dir/c.bin", "dir/sub/d.bin")),
    # A "/" after a wildcard reaches below the first level.
    list("listing/*/d.bin", FALSE, "dir/sub/d.bin"),
    list("listing/[ae].bin", FALSE, c("a.bin", "e.bin")),
    # Escaped, a wildcard is a character of the key.
    list("listing/\\[ae]*", FALSE, character(0)))
  for (service in listing_services()) {
    for (case in cases) {
      got <- list_with(service, case[[1]], recursive = case[[2]])
      expect_identical(got$name, case[[3]], info = paste(service$scheme, case[[1]]))
    }
  }
})

test_that("nimbraList failures are classed: a missing bucket, refused credentials", {
  for (service in listing_services()) {
    info <- service$scheme
    e <- tryCatch(list_with(service, "no-such-bucket/x"), error = identity)
    expect_s3_class(e, "nimbra_http_error")
    expect_identical(e$status, 404L, info = info)
    expect_match(conditionMessage(e), "answered HTTP 404 \\(Not Found\\)", info = info)
    e <- tryCatch(list_with(service, "listing/", extra = service$bad), error = identity)
    expect_s3_class(e, "nimbra_credentials_error")
    expect_identical(e$status, service$refused, info = info)
    for (secret in unlist(service$bad)) expect_false(grepl(secret, conditionMessage(e), fixed = TRUE))
  }
})

test_that("nimbraStat describes an object in one request, HEAD signed as HEAD", {
  services <- listing_services()
  for (service in services) {
    info <- service$scheme
    before <- if (!is.null(service$server)) length(server_requests(service$server))
    st <- do.call(nimbraStat, c(list(paste0(service$scheme, "://listing/dir/c.bin")), service$good))
    expect_identical(dim(st), c(1L, 6L))
    expect_identical(st$error, NA_character_)
    expect_identical(st$size, 7, info = info)
    expect_match(st$url, "/listing/dir/c\\.bin$", info = info)
    expect_true(nzchar(st$etag), info = info)
    expect_s3_class(st$last_modified, "POSIXct")
    expect_false(is.na(st$last_modified), info = info)
    if (!is.null(service$server)) {
      sent <- requests_since(service$server, before)
      expect_length(sent, 1)
      expect_match(sent, '"method": "HEAD"', fixed = TRUE)
    }
    e <- tryCatch(do.call(nimbraStat, c(list(paste0(service$scheme, "://listing/missing"), missing = "stop"),
                                        service$good)),
                  error = identity)
    expect_s3_class(e, "nimbra_http_error")
    expect_identical(e$status, 404L, info = info)
  }
})

test_that("nimbraStat takes several URLs and shows each as given", {
  s3 <- listing_services()$s3
  urls <- c("s3://listing/a.bin", "s3://listing/dir/c.bin")
  st <- do.call(nimbraStat, c(list(urls), s3$good))
  expect_identical(st$url, urls)
  expect_identical(st$size, c(3, 7))
  expect_error(nimbraStat(character()), "'url' must be non-empty character strings")
})

test_that("nimbraStat and nimbraList with a session token follow no redirect to another host", {
  # The S3 server sends every request for the bucket on to a fault server on
  # the second loopback address, which logs whatever reaches it.
  other <- server("fault", name = "fault-second-host", options = c("--host", "127.0.0.2"))
  s3 <- server("s3")
  bucket <- paste0("moved-", unique_key())
  dir.create(file.path(s3_files(), bucket, "dir"), recursive = TRUE)
  writeLines(sprintf("http://127.0.0.2:%d", other$port), file.path(s3_files(), bucket, ".redirect"))
  token <- paste0("FwoGZXIvYXdzEBEaDroad//", unique_key(), "==")
  credentials <- list(access_key = "ASIAROADREDIRECT0001", secret_key = "road/Secret+Key/000000000000",
                      session_token = token, region = "us-east-1", endpoint = s3$url(""))
  calls <- list(stat = function() do.call(nimbraStat, c(list(sprintf("s3://%s/dir/x.bin", bucket)), credentials)),
                list = function() do.call(nimbraList, c(list(sprintf("s3://%s/dir/", bucket)), credentials)))
  for (label in names(calls)) {
    e <- tryCatch(calls[[label]](), error = identity)
    expect_s3_class(e, "nimbra_error")
    expect_match(conditionMessage(e), sprintf(
      "^S3: the server redirected the signed request for 'http://127.0.0.1:%d/%s[^']*' to another host \\('http://127.0.0.2:%d/%s",
      s3$port, bucket, other$port, bucket), info = label)
    expect_false(grepl(token, conditionMessage(e), fixed = TRUE), info = label)
  }
  expect_false(any(grepl(bucket, server_requests(other), fixed = TRUE)))
})

test_that("nimbraStat trusts a private CA only through nimbraOptions(ca_bundle =)", {
  tls <- test_certificates()
  nginx <- server("nginx", name = "nginx-tls", options = c("--tls-dir", shQuote(tls)))
  url <- sub("^http:", "https:", nginx$url("sample.tarn"))
  old <- nimbraOptions(max_retries = 0)
  on.exit(nimbraOptions(old))
  e <- tryCatch(nimbraStat(url), error = identity)
  expect_identical(e$kind, "tls")
  nimbraOptions(ca_bundle = file.path(tls, "ca.pem"))
  expect_identical(nimbraStat(url)$size, file.size(file.path(served_files(), "sample.tarn")))
})

test_that("nimbraStat over HTTP asks for one byte, and an empty file has size 0", {
  s <- server("nginx")
  before <- length(server_requests(s))
  st <- nimbraStat(s$url("not-tarn.bin"))
  expect_identical(st$size, 4096)
  expect_false(is.na(st$last_modified))
  expect_match(st$etag, '^".+"$')
  sent <- requests_since(s, before)
  expect_length(sent, 1)
  expect_match(sent, '"method":"GET".*"range":"bytes=0-0"')
  expect_identical(nimbraStat(s$url("empty.bin"))$size, 0)
  e <- tryCatch(nimbraStat(s$url("missing.bin"), missing = "stop"), error = identity)
  expect_s3_class(e, "nimbra_http_error")
  expect_identical(e$status, 404L)
})

test_that("nimbraStat gives a row per URL: a missing object has NAs and its error", {
  services <- listing_services()
  nginx <- server("nginx")
  for (service in services) {
    urls <- paste0(service$scheme, "://listing/", c("a.bin", "missing.bin", "dir/c.bin"))
    st <- do.call(nimbraStat, c(list(urls), service$good))
    info <- service$scheme
    expect_identical(st$url, urls, info = info)
    expect_identical(st$size, c(3, NA, 7), info = info)
    expect_identical(is.na(st$last_modified), c(FALSE, TRUE, FALSE), info = info)
    expect_identical(is.na(st$etag), c(FALSE, TRUE, FALSE), info = info)
    expect_identical(is.na(st$error), c(TRUE, FALSE, TRUE), info = info)
    expect_match(st$error[2], "missing.bin.*404|404.*missing.bin", info = info)
    # missing = "stop" makes the first missing object the call's error.
    e <- tryCatch(do.call(nimbraStat, c(list(urls, missing = "stop"), service$good)), error = identity)
    expect_s3_class(e, "nimbra_http_error")
    expect_identical(e$status, 404L, info = info)
  }
  st <- nimbraStat(c(nginx$url("missing.bin"), nginx$url("empty.bin")))
  expect_identical(st$size, c(NA, 0))
  expect_false(is.na(st$error[1]))
  # Refused credentials are no missing object: the call fails whole.
  s3 <- services$s3
  e <- tryCatch(do.call(nimbraStat, c(list("s3://listing/a.bin"), modifyList(s3$good, s3$bad))),
                error = identity)
  expect_s3_class(e, "nimbra_credentials_error")
  # A bad URL anywhere stops the call before the first request.
  before <- length(server_requests(nginx))
  e <- tryCatch(nimbraStat(c(nginx$url("empty.bin"), "ftp://host/file")), error = identity)
  expect_match(conditionMessage(e), "is not a supported location", fixed = TRUE)
  expect_length(requests_since(nginx, before), 0)
  expect_error(nimbraStat(nginx$url("empty.bin"), missing = "ignore"), "'missing' must be")
})

test_that("a \"directory\" URL on a store without directories points to nimbraList()", {
  for (service in listing_services()) {
    url <- paste0(service$scheme, "://listing/dir/")
    calls <- list(open = function() do.call(nimbraOpen, c(list(url), service$good)),
                  stat = function() do.call(nimbraStat, c(list(url, missing = "stop"), service$good)))
    for (label in names(calls)) {
      e <- tryCatch(calls[[label]](), error = identity)
      info <- paste(service$scheme, label)
      expect_s3_class(e, "nimbra_http_error")
      expect_identical(e$status, 404L, info = info)
      expect_match(conditionMessage(e), sprintf("list what it holds with nimbraList(\"%s\")", url),
                   fixed = TRUE, info = info)
    }
    expect_match(do.call(nimbraStat, c(list(url), service$good))$error, "nimbraList(", fixed = TRUE)
    # An object's name without the slash gets no such advice.
    e <- tryCatch(do.call(nimbraStat, c(list(paste0(service$scheme, "://listing/nothing"),
                                             missing = "stop"), service$good)), error = identity)
    expect_false(grepl("nimbraList", conditionMessage(e), fixed = TRUE))
  }
})

test_that("nimbraList and nimbraStat refuse what they cannot use, before any request", {
  cases <- list(
    list(quote(nimbraList("ftp://host/dir/")), "cannot be listed"),
    list(quote(nimbraList("https://host/dir/?token=x")), "cannot be listed"),
    list(quote(nimbraList("s3://")), "names no bucket"),
    list(quote(nimbraList("s3://b/", page_size = 0)), "'page_size' must be a whole number from 1 to 1000"),
    list(quote(nimbraList("s3://b/", page_size = 1001)), "'page_size'"),
    list(quote(nimbraList("s3://b/", recursive = NA)), "'recursive' must be TRUE or FALSE"),
    list(quote(nimbraList(c("s3://a/", "s3://b/"))), "'prefix' must be one character string"),
    list(quote(nimbraList("s3://bad bucket/")), "invalid bucket name 'bad bucket'"),
    list(quote(nimbraStat("ftp://host/file")), "is not a supported location"),
    list(quote(nimbraStat("s3://bucket")), "missing object key"))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "nimbra_error")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("a directory that comes back on several pages is listed once", {
  s3 <- listing_services()$s3
  # A store that pages by key: "dir/" ends one page and starts the next ones.
  write_listing_bucket(file.path(s3_files(), "paged"))
  file.rename(file.path(s3_files(), "paged", "listing"), file.path(s3_files(), "by-key"))
  file.create(file.path(s3_files(), "by-key", ".prefix-per-key"))
  top <- list_with(s3, "by-key/", recursive = FALSE, page_size = 1)
  expect_identical(top$name, c("a.bin", "dir/", "e.bin"))
  expect_identical(top$is_prefix, c(FALSE, TRUE, FALSE))
  expect_identical(list_with(s3, "by-key/", recursive = TRUE, page_size = 2)$name,
                   names(listing_objects))
})

# A folder of files under nginx's /dirs/, which nginx lists with its index page.
write_web_directory <- function() {
  root <- file.path(served_files(), "dirs", "web")
  files <- list("a.tarn" = 10, "my file.tarn" = 7, "sub/b.bin" = 5, "sub/deeper/c.bin" = 3)
  for (name in names(files)) {
    path <- file.path(root, name)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    writeBin(as.raw(seq_len(files[[name]])), path)
  }
  root
}

test_that("nimbraList lists a web server's directory from its index page", {
  s <- server("nginx")
  write_web_directory()
  url <- s$url("dirs/web/")
  top <- nimbraList(url)
  expect_identical(top$name, c("a.tarn", "my file.tarn", "sub/"))
  expect_identical(top$size, c(10, 7, NA))
  expect_identical(top$is_prefix, c(FALSE, FALSE, TRUE))
  expect_true(all(is.na(top$last_modified)))
  expect_s3_class(top$last_modified, "POSIXct")
  # The URL of a directory without its final "/" is the same directory.
  expect_identical(nimbraList(sub("/$", "", url)), top)
  # Each name, appended to the directory's URL, opens.
  expect_identical(nimbraStat(paste0(url, top$name[2]))$size, 7)
  deep <- nimbraList(url, recursive = TRUE)
  expect_identical(deep$name, c("a.tarn", "my file.tarn", "sub/b.bin", "sub/deeper/c.bin"))
  expect_identical(deep$size, c(10, 7, 5, 3))
  expect_false(any(deep$is_prefix))
  # The pages read count against max_list_pages.
  old <- nimbraOptions(max_list_pages = 2)
  on.exit(nimbraOptions(old))
  e <- tryCatch(nimbraList(url, recursive = TRUE), error = identity)
  expect_s3_class(e, "nimbra_error")
  expect_match(conditionMessage(e), "stopped after 2 index pages")
  nimbraOptions(old)
  # A folder nginx does not list is the server's refusal, classed.
  e <- tryCatch(nimbraList(s$url("")), error = identity)
  expect_s3_class(e, "nimbra_http_error")
  expect_identical(e$status, 403L)
})

test_that("an index page's links count only when they name a child of the directory", {
  s <- server("nginx")
  dir <- file.path(served_files(), "dirs", "apache")
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  base <- s$url("dirs/apache/")
  origin <- sub("/dirs/apache/$", "", base)
  # An Apache-style table, with every kind of link a page may hold.
  row <- function(href, date = "2026-12-15 04:50", size = "-") {
    sprintf('<tr><td><img src="/icons/x.gif" alt="[   ]"></td><td><a href="%s">%s</a></td><td align="right">%s  </td><td align="right">%s</td><td>&nbsp;</td></tr>',
            href, href, date, size)
  }
  writeLines(c("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">",
               "<html><head><title>Index of /dirs/apache</title></head><body>",
               "<h1>Index of /dirs/apache</h1><table>",
               '<tr><th><a href="?C=N;O=D">Name</a></th><th><a href="?C=M;O=A">Last modified</a></th></tr>',
               row("/dirs/", size = "-"),
               row("exact.tarn", size = "1234"),
               row("rounded.tarn", size = "1.2K"),
               row("sub/"),
               row("./dot.tarn", date = "2026-12-15 04:50:07", size = "99"),
               row("exact.tarn", size = "1234"),
               row(paste0(origin, "/dirs/apache/absolute.tarn"), size = "5"),
               row("../secret.tarn"), row("sub/../../up.tarn"), row("..%2Fescaped.tarn"),
               row("/other/place.tarn"), row("http://127.0.0.2:1/dirs/apache/elsewhere.tarn"),
               row("//127.0.0.2/dirs/apache/protocol.tarn"), row("javascript:alert(1)"),
               row("deep/er/file.tarn"), row("bad%0d%0aname.tarn"), row("bad%ffbyte.tarn"),
               row("x.tarn?download=1"), row("#top"),
               "</table></body></html>"),
             file.path(dir, "index.html"))
  before <- length(server_requests(s))
  listed <- nimbraList(base)
  expect_identical(listed$name, c("absolute.tarn", "dot.tarn", "exact.tarn", "rounded.tarn", "sub/"))
  expect_identical(listed$size, c(5, 99, 1234, NA, NA))
  expect_identical(listed$is_prefix, c(FALSE, FALSE, FALSE, FALSE, TRUE))
  # One request, for the page itself.
  sent <- requests_since(s, before)
  expect_length(sent, 1)
  expect_match(sent, '"target":"/dirs/apache/"', fixed = TRUE)
  expect_error(nimbraList(paste0(base, "?C=N")), "a directory's URL has no query")
})
