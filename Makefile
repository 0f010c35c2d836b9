# Norvale: build, install, test and benchmark.
#   make demo   - the main job: fits a space-time example, writes a picture
#                 to examples/out/ (needs only R and Matrix, no root)
#   make check  - every test: R CMD check on the built tarball (vignettes
#                 built, installed from the tarball), the native GoogleTest
#                 suite, and the row-distributed fit on 4 MPI ranks
#   make bench  - every benchmark script; reports those that failed
R       ?= R
RSCRIPT ?= Rscript
PKG     := Norvale
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
LIB     := $(CURDIR)/.lib
BUILD   := $(CURDIR)/build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo examples docs deps deps-r install check rcheck native mpi-check bench fuzz torture sanitize valgrind clean

# What the tests and the vignettes need (CMake, GoogleTest, knitr, ...).
deps:
	bash tools/install-deps.sh check

# What installing the package and running the examples need (Matrix).
deps-r:
	bash tools/install-deps.sh r

# The examples write into examples/out/ (ignored), never over the tracked
# pictures that the README shows.
demo: install
	R_LIBS=$(LIB) $(RSCRIPT) examples/space_time.R

examples: demo
	R_LIBS=$(LIB) $(RSCRIPT) examples/stations.R

# Regenerates man/ and NAMESPACE from the roxygen comments in R/.
docs:
	$(RSCRIPT) -e 'if (!requireNamespace("roxygen2", quietly = TRUE)) quit(status = 1)' || \
	  (apt-get update -qq && apt-get install -y -qq r-cran-roxygen2)
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
	rm -f src/*.o src/*.so src/*/*.o

install: deps-r
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

$(BUILD)/$(TARBALL): deps
	mkdir -p $(BUILD)
	cd $(BUILD) && $(R) CMD build --no-manual $(CURDIR)

# R CMD check exits 0 on warnings; the status line decides. The check
# installs the package from the tarball, vignettes included. The suggested
# peers serve only the benchmarks: deps installs them, and a peer that
# could not be had leaves a NOTE, never a failure.
rcheck: $(BUILD)/$(TARBALL)
	cd $(BUILD) && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(TARBALL)
	@status=$$(grep '^Status:' $(BUILD)/$(PKG).Rcheck/00check.log); echo "$$status"; \
	  case "$$status" in *ERROR*|*WARNING*) exit 1;; esac

native: deps
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/native -j $(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure

check: rcheck native mpi-check

# The row-distributed fits on MPI_RANKS ranks of this machine against the
# single process (mpirun refuses root unless told).
MPI_RANKS ?= 4
mpi-check: deps install
	R_LIBS=$(LIB) mpirun $$([ "$$(id -u)" -eq 0 ] && echo --allow-run-as-root) --oversubscribe \
	  -np $(MPI_RANKS) $(RSCRIPT) tests/mpi/distributed-check.R

# Robustness: malformed arguments (FUZZ_CALLS sets the count), the R tests
# under gctorture and under valgrind, the native tests under sanitizers.
FUZZ_CALLS ?= 24000
fuzz: install
	R_LIBS=$(LIB) $(RSCRIPT) tools/fuzz.R $(FUZZ_CALLS)

torture: install
	NORVALE_TORTURE=true R_LIBS=$(LIB) $(RSCRIPT) tools/run-tests.R

sanitize: deps
	cmake -S tests/native -B $(BUILD)/sanitize -DCMAKE_BUILD_TYPE=Debug -DNORVALE_SANITIZE=ON
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	cd $(BUILD)/sanitize && ctest --output-on-failure

# Invalid reads or writes fail the run; so does memory definitely lost in
# a stack that passes through the package's library.
valgrind: install
	command -v valgrind >/dev/null || (apt-get update -qq && apt-get install -y -qq valgrind)
	mkdir -p $(BUILD)
	R_LIBS=$(LIB) $(R) -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=none --log-file=$(BUILD)/valgrind.log" --vanilla -f tools/run-tests.R
	@! grep -q "Invalid \(read\|write\)" $(BUILD)/valgrind.log || (echo "invalid memory access: see $(BUILD)/valgrind.log"; exit 1)
	@awk '/definitely lost in/{block=1} block&&/Norvale.so/{found=1} /^==[0-9]+== $$/{block=0} END{exit found}' $(BUILD)/valgrind.log || (echo "memory definitely lost from Norvale: see $(BUILD)/valgrind.log"; exit 1)
	@grep "ERROR SUMMARY" $(BUILD)/valgrind.log | tail -1

# The benchmark peers (irlba and others) are installed here when missing;
# the benchmarks themselves install nothing and skip a peer that is absent
# or fails on a tiny case (bench/peers.R). Every script runs even when one
# fails; the failures are listed at the end and make the target fail.
BENCH_SCRIPTS := grid_operators distance_operators fit gsvd support solver cv cv_support cv_parallel \
                 imputation smoother structure sparse distributed
bench: install
	bash tools/install-deps.sh bench
	@failed=""; \
	for script in $(BENCH_SCRIPTS); do \
	  echo "== bench/$$script.R"; \
	  R_LIBS=$(LIB) $(RSCRIPT) bench/$$script.R || failed="$$failed bench/$$script.R"; \
	done; \
	echo "== bench/factorisation.cpp"; \
	{ cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	  cmake --build $(BUILD)/bench -j $(JOBS) && \
	  $(BUILD)/bench/bench_factorisation; } || failed="$$failed bench/factorisation.cpp"; \
	if [ -n "$$failed" ]; then echo "bench failed:$$failed"; exit 1; fi; \
	echo "bench: every script ran"

clean:
	rm -rf $(BUILD) $(LIB) src/*.o src/*.so src/*/*.o
