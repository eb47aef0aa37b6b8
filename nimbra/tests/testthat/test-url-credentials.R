# A user name or password in an http(s) URL. nimbra sends them as a Basic
# Authorization header that it builds itself, so that it knows what went on
# the wire: a server whose error page quotes the request (the fault server's
# echo_headers) shows neither the header nor the credentials it decodes to,
# and the credentials never go to another host.

condition_of <- function(expr) tryCatch({ force(expr); NULL }, error = identity)

test_that("an error page that quotes the request shows no credential of the URL", {
  fault <- server("fault")
  # The user information, and the Basic value made of it (base64 of
  # "user:password", or of "user:" for a lone user name).
  cases <- list(
    list(userinfo = "reader:pa55-SECRET%2Bword", basic = "cmVhZGVyOnBhNTUtU0VDUkVUK3dvcmQ="),
    list(userinfo = "tok-SECRET-abcd", basic = "dG9rLVNFQ1JFVC1hYmNkOg=="))
  for (case in cases) {
    for (call in c("nimbraOpen", "nimbraStat")) {
      info <- paste(call, case$userinfo)
      url <- sprintf("http://%s@127.0.0.1:%d/second.tarn?status=401&echo_headers=1&key=%s",
                     case$userinfo, fault$port, unique_key())
      e <- condition_of(do.call(call, list(url)))
      expect_s3_class(e, "nimbra_credentials_error")
      message <- conditionMessage(e)
      # The header arrived, and the page quoted it and its decoded credentials.
      expect_match(message, "Authorization: [redacted] Basic credentials: [redacted] GET /second.tarn",
                   fixed = TRUE, info = info)
      # Neither as typed, nor decoded, nor in base64.
      expect_false(grepl("SECRET", message, fixed = TRUE), info = info)
      expect_false(grepl(case$basic, message, fixed = TRUE), info = info)
    }
  }
})

test_that("the credentials of a URL, however short, follow no redirect to another host", {
  other <- server("fault", name = "fault-second-host", options = c("--host", "127.0.0.2"))
  fault <- server("fault")
  key <- unique_key()
  target <- sprintf("http://127.0.0.2:%d/second-%s.tarn", other$port, key)
  for (userinfo in c("u:pw", "tok")) {
    # (No parameter whose name says "key": its value would count as a credential.)
    url <- sprintf("http://%s@127.0.0.1:%d/second.tarn?redirect_to=%s&case=%s", userinfo, fault$port,
                   target, unique_key())
    message <- tryCatch(nimbraOpen(url), error = conditionMessage)
    expect_match(message, "the server redirected the signed request for 'http://", fixed = TRUE,
                 info = userinfo)
  }
  expect_false(any(grepl(key, server_requests(other), fixed = TRUE)))
})

test_that("a refused preview does not show the password of its URL", {
  message <- tryCatch(nimbraPrepareRequest("http://reader:pa55-SECRET@h/f.tarn", list(auth = "a\nb")),
                      error = conditionMessage)
  expect_match(message, "Invalid URL 'http://reader:***@h/f.tarn': ", fixed = TRUE)
  expect_false(grepl("SECRET", message, fixed = TRUE))
})
