# Norvale: build, install, test and benchmark.
#   make demo   - the main job (arrives with the R interface)
#   make check  - every test: R CMD check on the built tarball, then the
#                 native GoogleTest suite
R       ?= R
RSCRIPT ?= Rscript
PKG     := Norvale
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
LIB     := $(CURDIR)/.lib
BUILD   := $(CURDIR)/build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps install check rcheck native bench clean

deps:
	bash tools/install-deps.sh

install: deps
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

$(BUILD)/$(TARBALL): deps
	mkdir -p $(BUILD)
	cd $(BUILD) && $(R) CMD build --no-manual --no-build-vignettes $(CURDIR)

# R CMD check exits 0 on warnings; the status line decides.
rcheck: $(BUILD)/$(TARBALL)
	cd $(BUILD) && _R_CHECK_FORCE_SUGGESTS_=true $(R) CMD check --no-manual $(TARBALL)
	@status=$$(grep '^Status:' $(BUILD)/$(PKG).Rcheck/00check.log); echo "$$status"; \
	  case "$$status" in *ERROR*|*WARNING*) exit 1;; esac

native: deps
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/native -j $(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure

check: rcheck native

bench: install
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/bench -j $(JOBS)
	R_LIBS=$(LIB) $(RSCRIPT) bench/grid_operators.R
	R_LIBS=$(LIB) $(RSCRIPT) bench/distance_operators.R
	$(BUILD)/bench/bench_factorisation

clean:
	rm -rf $(BUILD) $(LIB) src/*.o src/*.so
