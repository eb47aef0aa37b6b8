# No test may read the machine's own gcloud or Azure settings or reach a
# metadata address: Google's and Azure's variables of the whole run are
# cleared, gcloud's folder is an empty one, and the metadata services are a
# loopback port where nothing listens (so they count as absent).
local({
  names <- names(Sys.getenv())
  cleared <- names[startsWith(names, "AZURE_") | startsWith(names, "GOOGLE_") |
                   names %in% c("GCS_ACCESS_TOKEN", "CLOUDSDK_CONFIG", "GCE_METADATA_HOST",
                                "NO_GCE_CHECK", "IDENTITY_ENDPOINT", "IDENTITY_HEADER")]
  if (length(cleared)) {
    withr::local_envvar(stats::setNames(rep(NA_character_, length(cleared)), cleared),
                        .local_envir = testthat::teardown_env())
  }
  gcloud <- tempfile("gcloud-none-")
  dir.create(gcloud)
  withr::local_envvar(c(CLOUDSDK_CONFIG = gcloud, GCE_METADATA_HOST = "127.0.0.1:9",
                        AZURE_POD_IDENTITY_AUTHORITY_HOST = "http://127.0.0.1:9"),
                      .local_envir = testthat::teardown_env())
})
