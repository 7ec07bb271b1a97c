# Entry points for people and CI. Every target installs what it needs first.
R ?= R
RSCRIPT ?= Rscript
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := tavrek_$(VERSION).tar.gz

.PHONY: deps deps-test deps-bench document build install demo test check bench fuzz memcheck clean

# The package groups of tools/install-deps.R: what installing and running
# tavrek needs, and what the tests, the vignettes and R CMD check add. Each
# installs only what is missing.
deps:
	$(RSCRIPT) tools/install-deps.R runtime

deps-test:
	$(RSCRIPT) tools/install-deps.R runtime test

deps-bench:
	$(RSCRIPT) tools/install-deps.R runtime test bench

document:
	$(RSCRIPT) tools/install-deps.R runtime document
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

# The source tarball, its vignettes built: building them runs their code,
# which uses packages of Suggests, hence the test group.
build: deps-test
	$(R) CMD build --no-manual .

# Installing for use needs only the runtime packages: when the vignettes'
# packages (the test group) are not all there, as for a first `make demo`,
# the tarball installed is built without the vignettes, and says so. It goes
# to the library that install-deps.R installs into (the first on
# .libPaths(), so R_LIBS decides, or the personal library when that one is
# not writable).
install: deps
	@if $(RSCRIPT) tools/install-deps.R --have runtime test; then \
	  echo "$(R) CMD build --no-manual ."; $(R) CMD build --no-manual .; \
	else \
	  echo "make install: the vignettes' packages are not all installed (make deps-test installs them): building without the vignettes"; \
	  echo "$(R) CMD build --no-manual --no-build-vignettes ."; $(R) CMD build --no-manual --no-build-vignettes .; \
	fi
	lib="$$($(RSCRIPT) tools/install-deps.R --library)" && $(R) CMD INSTALL -l "$$lib" $(TARBALL)

# The main job: the latent correlation matrix of mtcars, printed, and its heatmap.
demo: install
	$(RSCRIPT) tools/demo.R

# The core's C++ tests and the R tests; the last line is "N passed, N failed".
# NOT_CRAN=true: the costly reliability loops that skip_on_cran() keeps out of
# CRAN's runs are part of this one.
test: deps-test install
	NOT_CRAN=true $(RSCRIPT) tools/run-tests.R

APT_INSTALL = DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends >/dev/null

# R CMD check --as-cran on the built tarball. deps-test installs every
# package in Suggests: --as-cran stops when one is missing, and when told not
# to mind (_R_CHECK_FORCE_SUGGESTS_=false) it looks the missing ones up in
# the repository's web/packages/packages.rds, which a mirror may not have.
# Its check of configure needs checkbashisms (Debian's devscripts, installed
# here when running as root). Without a clock server to ask, the clock check
# is skipped; --no-manual leaves out the PDF manual, which needs LaTeX.
# CHECK_ARGS adds options, e.g. CHECK_ARGS=--no-tests where `make test` runs the suite.
# --as-cran warns that qpdf is needed to check the size of the PDFs in
# inst/doc whenever inst/doc exists. The vignette is HTML: when the tarball
# has no PDF there, there is nothing to reduce, and `true` stands in for a
# missing qpdf.
CHECK_ARGS ?=
check: deps-test build
	@command -v checkbashisms >/dev/null 2>&1 || { [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && \
	  { $(APT_INSTALL) devscripts || { apt-get update -q >/dev/null && $(APT_INSTALL) devscripts; }; }; } || true
	qpdf=$${R_QPDF:-$$(command -v qpdf || { tar tzf $(TARBALL) | grep -q '/inst/doc/.*\.pdf$$' || echo true; })}; \
	R_QPDF=$$qpdf _R_CHECK_SYSTEM_CLOCK_=0 $(R) CMD check --no-manual --as-cran $(CHECK_ARGS) $(TARBALL)

# Benchmarks: ratios measured side by side, printed as one table. Never run by the tests.
bench: install deps-bench
	$(MAKE) -s -C bench

# The core's floor: an inversion's time over the bvn_upper calls it makes
# (bench/core_bench.cpp, built like the core's C++ tests).
.PHONY: bench-core
bench-core:
	$(MAKE) -s -C tests/core bench

# Generated argument sets against every entry point; the R process must survive them all.
fuzz: deps-test install
	$(RSCRIPT) tests/fuzz/fuzz.R

# The tests and a short fuzz run under valgrind, and an ASan/UBSan build.
memcheck: deps-test
	bash tests/fuzz/memcheck.sh

clean:
	rm -rf $(TARBALL) tavrek.Rcheck tests/core/build
	./cleanup
