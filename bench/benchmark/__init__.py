"""The end-to-end benchmark of xtrov + trovex against plocate, fdfind and
find, in parts: the toolchain (packages and build), the trees, the queries,
the service, the measuring, the report and its plot; `session` runs them in
order and bench/run is its command line.
"""
