# The credential search of nimbraConfigS3, compared case by case with AWS's
# own resolver (botocore) on the same files and variables.

aws_case_dir <- function(case) {
  dir <- tempfile("aws-case-")
  dir.create(dir)
  env <- c(AWS_CONFIG_FILE = file.path(dir, "config"),
           AWS_SHARED_CREDENTIALS_FILE = file.path(dir, "credentials"),
           AWS_EC2_METADATA_DISABLED = "true", HOME = dir)
  here <- function(text) gsub("@DIR@", dir, text, fixed = TRUE)
  if (!is.null(case$config)) writeLines(here(case$config), file.path(dir, "config"))
  if (!is.null(case$credentials)) writeLines(here(case$credentials), file.path(dir, "credentials"))
  if (!is.null(case$files)) {
    for (name in names(case$files)) {
      writeLines(case$files[[name]], file.path(dir, name))
      Sys.chmod(file.path(dir, name), "0755")
    }
  }
  extra <- vapply(case$env %||% character(0), function(v) gsub("@DIR@", dir, v, fixed = TRUE), "")
  env[names(extra)] <- extra
  writeLines(paste0(names(env), "=", env), file.path(dir, "env"))
  if (!is.null(case$profile)) writeLines(case$profile, file.path(dir, "profile"))
  list(dir = dir, env = env)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

nimbra_resolution <- function(case, made) {
  withr::local_envvar(made$env)
  config <- tryCatch(nimbraConfigS3(set = FALSE, profile = case$profile), error = conditionMessage)
  if (is.character(config)) return(c("error", config))
  keys <- c(config$access_key, config$secret_key, config$session_token)
  if (!is.null(attr(config, "source"))) {
    keys <- tryCatch(.Call(nimbra:::nimbra_source_now, attr(config, "source")),
                     error = conditionMessage)
    if (length(keys) == 1L) return(c("error", keys))
  }
  c("ok", if (nzchar(config$profile)) config$profile else "default", keys, config$region)
}

oracle_resolutions <- function(dirs) {
  oracle <- file.path(repo_dir(), "tests", "servers", "aws_oracle.py")
  if (!file.exists(oracle)) skip("the AWS oracle (tests/servers/aws_oracle.py) is not reachable")
  lines <- system2(server_python(), c(shQuote(oracle), shQuote(dirs)), stdout = TRUE)
  strsplit(lines, "\t", fixed = TRUE)
}

aws_cases <- list(
  "default profile: keys from credentials, region from config" = list(
    config = c("[default]", "region = us-west-2"),
    credentials = c("[default]", "aws_access_key_id = AKIDDEFAULT",
                    "aws_secret_access_key = secretdefault")),
  "AWS_PROFILE picks [profile x] in config and [x] in credentials" = list(
    config = c("[default]", "region = us-west-2", "", "[profile analytics]", "region = eu-central-1"),
    credentials = c("[default]", "aws_access_key_id = AKIDDEFAULT", "aws_secret_access_key = d",
                    "[analytics]", "aws_access_key_id = AKIDANALYTICS",
                    "aws_secret_access_key = secretanalytics", "aws_session_token = tokenanalytics"),
    env = c(AWS_PROFILE = "analytics")),
  "keys in the config file only" = list(
    config = c("[profile cfg]", "aws_access_key_id = AKIDCFG", "aws_secret_access_key = secretcfg",
               "region = ap-south-1"),
    env = c(AWS_PROFILE = "cfg")),
  "the credentials file wins over the config file" = list(
    config = c("[default]", "aws_access_key_id = AKIDCONFIG", "aws_secret_access_key = fromconfig"),
    credentials = c("[default]", "aws_access_key_id = AKIDCREDS",
                    "aws_secret_access_key = fromcreds")),
  "environment keys win over AWS_PROFILE" = list(
    credentials = c("[p]", "aws_access_key_id = AKIDFILE", "aws_secret_access_key = fromfile"),
    env = c(AWS_PROFILE = "p", AWS_ACCESS_KEY_ID = "AKIDENV", AWS_SECRET_ACCESS_KEY = "fromenv",
            AWS_SESSION_TOKEN = "envtoken")),
  "a profile named by argument wins over environment keys" = list(
    credentials = c("[p]", "aws_access_key_id = AKIDFILE", "aws_secret_access_key = fromfile"),
    env = c(AWS_ACCESS_KEY_ID = "AKIDENV", AWS_SECRET_ACCESS_KEY = "fromenv"),
    profile = "p"),
  "comments, blanks, ':' and the case of keys" = list(
    config = c("# a comment", "; another", "[default]", "  # indented comment",
               "Region:eu-west-3", "", "   ", "[profile other]", "region = x"),
    credentials = c("; leading", "[default]", "AWS_Access_Key_ID\t=\tAKIDCASE",
                    "aws_secret_access_key   =   secret with # inside  ")),
  "nested s3 settings and continuation lines" = list(
    config = c("[default]", "s3 =", "  addressing_style = path", "  max_concurrent_requests = 4",
               "region = sa-east-1", "note = first", "  second line"),
    credentials = c("[default]", "aws_access_key_id = AKIDNEST", "aws_secret_access_key = nest")),
  "profile names with extra blanks and quotes" = list(
    config = c("[profile    spaced]", "region = ca-central-1", "[profile \"two words\"]",
               "region = me-south-1"),
    credentials = c("[two words]", "aws_access_key_id = AKIDQUOTED", "aws_secret_access_key = q"),
    env = c(AWS_PROFILE = "two words")),
  "[profile x] in the credentials file is a profile named 'profile x'" = list(
    config = c("[profile x]", "region = eu-north-1"),
    credentials = c("[profile x]", "aws_access_key_id = AKIDWRONG", "aws_secret_access_key = w"),
    env = c(AWS_PROFILE = "x")),
  "AWS_DEFAULT_REGION wins over the profile's region" = list(
    config = c("[default]", "region = us-west-1"),
    env = c(AWS_DEFAULT_REGION = "af-south-1")),
  "credential_process with quoted arguments" = list(
    config = c("[profile proc]", "credential_process = @DIR@/helper.sh \"two words\" 'x y'",
               "region = eu-south-1"),
    files = list(helper.sh = c("#!/bin/sh",
      "[ \"$1\" = 'two words' ] && [ \"$2\" = 'x y' ] || exit 3",
      "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"proc\", \"SessionToken\": \"proctoken\", \"Expiration\": \"2999-01-01T00:00:00Z\"}'")),
    env = c(AWS_PROFILE = "proc")),
  "keys in the credentials file win over credential_process" = list(
    config = c("[default]", "credential_process = /bin/false"),
    credentials = c("[default]", "aws_access_key_id = AKIDKEYS", "aws_secret_access_key = k")),
  "a credential_process that fails" = list(
    config = c("[default]", "credential_process = /bin/false")),
  "a credential_process whose output is not JSON" = list(
    config = c("[default]", "credential_process = @DIR@/broken.sh"),
    files = list(broken.sh = c("#!/bin/sh", "echo '{\"Version\": 1, \"AccessKeyId\": '"))),
  "no files at all" = list(),
  "a profile that does not exist" = list(
    config = c("[default]", "region = us-west-2"), env = c(AWS_PROFILE = "missing")),
  "a line that is not 'name = value'" = list(
    credentials = c("[default]", "aws_access_key_id AKIDBROKEN")),
  "a key given twice" = list(
    credentials = c("[default]", "aws_access_key_id = A", "aws_access_key_id = B",
                    "aws_secret_access_key = s")),
  "a key before any section" = list(config = c("region = us-east-1", "[default]")),
  "only the access key" = list(credentials = c("[default]", "aws_access_key_id = AKIDHALF")),
  "a source_profile loop" = list(
    config = c("[profile a]", "role_arn = arn:aws:iam::123456789012:role/a", "source_profile = b",
               "[profile b]", "role_arn = arn:aws:iam::123456789012:role/b", "source_profile = a"),
    env = c(AWS_PROFILE = "a")),
  "a role without a source" = list(
    config = c("[profile r]", "role_arn = arn:aws:iam::123456789012:role/r"),
    env = c(AWS_PROFILE = "r")))

test_that("nimbra finds the same profile, keys and region as AWS's own resolver", {
  made <- lapply(aws_cases, aws_case_dir)
  expected <- oracle_resolutions(vapply(made, `[[`, "", "dir"))
  expect_length(expected, length(aws_cases))
  for (i in seq_along(aws_cases)) {
    got <- nimbra_resolution(aws_cases[[i]], made[[i]])
    want <- expected[[i]]
    length(want) <- if (want[1] == "ok") 6 else 2
    want[is.na(want)] <- ""
    if (want[1] == "error") {
      expect_identical(got[1], "error", info = paste(names(aws_cases)[i], "botocore:", want[2]))
    } else {
      expect_identical(got, want, info = names(aws_cases)[i])
    }
  }
})

test_that("AWS_REGION wins over AWS_DEFAULT_REGION, and the printed origin says so", {
  # botocore reads only AWS_DEFAULT_REGION, so the oracle above cannot judge this one.
  made <- aws_case_dir(list(config = c("[default]", "region = us-west-1"),
                            env = c(AWS_REGION = "eu-west-2", AWS_DEFAULT_REGION = "af-south-1")))
  withr::local_envvar(made$env)
  config <- nimbraConfigS3(set = FALSE)
  expect_identical(config$region, "eu-west-2")
  expect_identical(attr(config, "origin")[["region"]], "AWS_REGION")
  printed <- capture.output(print(config))
  expect_true(any(grepl("region +eu-west-2 \\(from AWS_REGION\\)$", printed)), info = printed)
})
