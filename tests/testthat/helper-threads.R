# The compiled kernels run on at most 2 threads in the tests (CRAN's policy);
# the tests that compare thread counts set theirs.
options(tavrek.threads = 2L)
