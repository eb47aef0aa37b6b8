# The suites written before the transfer engine count and order requests:
# they run with the serial request pattern (one request per missing block, in
# ascending order, after the size probe). test-engine.R sets its own settings
# and puts these back. The settings as nimbra loaded them are kept for the
# tests of the defaults.
settings_at_load <- nimbraOptions(max_connections = 1, readahead_mb = 0)
