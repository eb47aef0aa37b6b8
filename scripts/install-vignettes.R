# Builds the vignettes of a package from its source folder and adds them to
# its installed copy, as installing a built tarball would, so that
# vignette(package = ...) finds them after an install from the source tree
# (R CMD INSTALL of a folder installs none). The installed package itself
# runs the vignettes' code.
#   Rscript scripts/install-vignettes.R <package source folder> <library>
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: install-vignettes.R <package source folder> <library>")
source_dir <- normalizePath(args[1], mustWork = TRUE)
lib <- normalizePath(args[2], mustWork = TRUE)
pkg <- basename(source_dir)
installed <- file.path(lib, pkg)
if (!dir.exists(file.path(source_dir, "vignettes"))) quit(save = "no")

# A copy, so that the source tree gets no build products.
work <- tempfile("vignettes-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
invisible(file.copy(file.path(source_dir, c("DESCRIPTION", "vignettes")), work, recursive = TRUE))
.libPaths(c(lib, .libPaths()))
tools::buildVignettes(dir = work, lib.loc = lib, quiet = TRUE, tangle = TRUE)

# The files and the index that R's own install of a built package leaves.
vignettes <- tools::pkgVignettes(dir = work, output = TRUE, source = TRUE)
doc <- file.path(installed, "doc")
dir.create(doc, showWarnings = FALSE)
invisible(file.copy(c(vignettes$docs, vignettes$outputs, unlist(vignettes$sources)), doc, overwrite = TRUE))
index <- tools:::.build_vignette_index(vignettes)
saveRDS(index, file.path(installed, "Meta", "vignette.rds"))
tools:::.writeVignetteHtmlIndex(pkg, file.path(doc, "index.html"), index)
