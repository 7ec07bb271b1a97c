# At most 2 threads in the tests (CRAN's policy), for every call that takes
# its thread count from the default.
options(tavrek.threads = 2L)
