# Condition hooks. A package that opens files by means of its own (from a
# URL, through the callback interface, say) marks them with its name, in the
# attribute "pkgname" of the file object's "filename" element, and records
# the details of its failures its own way. tarnlib's .Call routines can only
# raise plain errors with the failure's text; the opener's hook turns such an
# error into the condition its users expect (with a class and fields of its
# own). When the error comes from a failure that the opener's callback
# numbered while this very call ran (Tarnkit::CallbackError), the error
# carries that number as `failure_id`, so the hook finds its record by number.
# tarnlib knows nothing of any opener beyond its name and its hook.

hook_registry <- new.env(parent = emptyenv())

tarn_register_condition_hook <- function(pkgname, hook) {
  if (!is.character(pkgname) || length(pkgname) != 1L || is.na(pkgname) || !nzchar(pkgname)) {
    tarn_stop("'pkgname' must be one non-empty string: the name the opening package gives its files",
              "tarn_argument_error", sys.call())
  }
  if (!is.null(hook) && !is.function(hook)) {
    tarn_stop("'hook' must be a function(error, file) or NULL (to remove the hook)",
              "tarn_argument_error", sys.call())
  }
  old <- get0(pkgname, envir = hook_registry, inherits = FALSE)
  if (is.null(hook)) {
    if (exists(pkgname, envir = hook_registry, inherits = FALSE)) rm(list = pkgname, envir = hook_registry)
  } else {
    assign(pkgname, hook, envir = hook_registry)
  }
  invisible(old)
}

# Reopen hooks. A file object sent to another R process (a parallel worker,
# saveRDS()) arrives there without its file. A package whose files can be
# opened again anywhere (a remote object, by its URL) puts a recipe on the
# file object, in the attribute "tarn_reopen": a list of its own, which must
# hold nothing secret, as it travels with every copy. On the first call with
# such a copy, tarnlib loads the package named by "pkgname" and hands the
# recipe to the package's reopen hook, which returns a fresh file object of
# this process (or raises the package's own error). The copy, and every node
# made from it, then works through the fresh file; nodes name their node by
# path, so they find it again there. Copies without a recipe, or of a package
# without a hook, keep saying that they were opened in another process.
reopen_registry <- new.env(parent = emptyenv())

tarn_register_reopen_hook <- function(pkgname, hook) {
  if (!is.character(pkgname) || length(pkgname) != 1L || is.na(pkgname) || !nzchar(pkgname)) {
    stop("'pkgname' must be one non-empty string: the name the opening package gives its files")
  }
  if (!is.null(hook) && !is.function(hook)) {
    stop("'hook' must be a function(recipe) returning a file object, or NULL (to remove the hook)")
  }
  old <- get0(pkgname, envir = reopen_registry, inherits = FALSE)
  if (is.null(hook)) {
    if (exists(pkgname, envir = reopen_registry, inherits = FALSE)) rm(list = pkgname, envir = reopen_registry)
  } else {
    assign(pkgname, hook, envir = reopen_registry)
  }
  invisible(old)
}

# The name of the package that opened `file`, or NULL.
opener_of <- function(file) {
  pkg <- attr(.subset2(file, "filename"), "pkgname", exact = TRUE)
  if (!is.character(pkg) || length(pkg) != 1L || is.na(pkg) || !nzchar(pkg)) return(NULL)
  pkg
}

# The hook of the package that opened the file of `x` (a file or node
# object), or NULL. Cheap, as it runs before every call: with no hook
# registered and no recipe on the file it looks at little, and a file without
# "pkgname" (one that tarn_open() or tarn_create() made) stops at one
# attribute. A file with a recipe but no condition hook gets a hook that
# changes no error, so that it passes through through_hook(), which reopens
# a copy: in a fresh worker, the opener is not even loaded yet.
condition_hook <- function(x) {
  file <- if (inherits(x, "tarn_node") && is.list(x)) .subset2(x, "file") else x
  if (!inherits(file, "tarn_file") || !is.list(file)) return(NULL)
  recipe <- !is.null(attr(file, "tarn_reopen", exact = TRUE))
  if (!recipe && !length(hook_registry)) return(NULL)
  pkg <- opener_of(file)
  if (is.null(pkg)) return(NULL)
  hook <- get0(pkg, envir = hook_registry, inherits = FALSE)
  if (is.null(hook) && recipe) hook <- function(error, file) NULL
  hook
}

# The file object that does the work for `x` (a file or node object): the
# file itself, or, for a copy from another process, the file its opener
# reopened here, reopening it now if it carries a recipe. For a copy that
# cannot be reopened, the copy itself, whose calls then say why.
tarn_file_of <- function(x) {
  file <- if (inherits(x, "tarn_node") && is.list(x)) .subset2(x, "file") else x
  live <- .Call(C_tarn_r_live, file)
  if (!is.null(live)) return(live)
  recipe <- attr(file, "tarn_reopen", exact = TRUE)
  pkg <- opener_of(file)
  if (is.null(recipe) || is.null(pkg)) return(file)
  hook <- get0(pkg, envir = reopen_registry, inherits = FALSE)
  # A worker has loaded tarnlib to run the call, not necessarily the opener,
  # whose loading registers its hook.
  if (is.null(hook) && requireNamespace(pkg, quietly = TRUE)) {
    hook <- get0(pkg, envir = reopen_registry, inherits = FALSE)
  }
  if (is.null(hook)) return(file)
  fresh <- hook(recipe)
  if (!inherits(fresh, "tarn_file")) {
    stop(sprintf("the reopen hook of package '%s' returned no file object", pkg), call. = FALSE)
  }
  .Call(C_tarn_r_adopt, file, fresh)
}

# Evaluates `expr` (a .Call on `x`, whose opener registered `hook`). An error
# goes to the hook, and the condition the hook returns is raised instead; the
# original error when the hook returns NULL (the error is not the opener's),
# anything but an error, or fails itself, so that a broken hook never hides
# the failure. The error names the call of tarnlib's function, as it would
# without a hook. Only errors reach a hook: an interrupt or a warning goes on
# untouched.
# A copy from another process is reopened first (tarn_file_of); an error of
# the reopening is the opener's own and goes on as it is. `reopen = FALSE`
# (for closing) leaves a copy as it is.
through_hook <- function(hook, x, expr, reopen = TRUE) {
  call <- sys.call(-1L)
  file <- if (reopen) tarn_file_of(x) else if (inherits(x, "tarn_node")) .subset2(x, "file") else x
  tryCatch(expr, error = function(e) {
    e$call <- call
    replacement <- tryCatch(hook(e, file), error = function(hook_error) NULL)
    stop(if (inherits(replacement, "error")) replacement else e)
  })
}
