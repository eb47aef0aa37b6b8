# No test may read the machine's own ~/.aws or reach the instance metadata
# address: the AWS settings of the whole run point at files that do not exist,
# and the credential search stops before the metadata service.
local({
  empty <- tempfile("aws-none-")
  aws <- names(Sys.getenv())[startsWith(names(Sys.getenv()), "AWS_")]
  withr::local_envvar(stats::setNames(rep(NA_character_, length(aws)), aws),
                      .local_envir = testthat::teardown_env())
  withr::local_envvar(c(AWS_CONFIG_FILE = file.path(empty, "config"),
                        AWS_SHARED_CREDENTIALS_FILE = file.path(empty, "credentials"),
                        AWS_EC2_METADATA_DISABLED = "true"),
                      .local_envir = testthat::teardown_env())
})
