# Entry points: `make run` (the main job) and `make test` (every test).
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
HOME_DIR := $(if $(VESK_HOME),$(VESK_HOME),$(CURDIR)/.vesk-home)

# help2man writes the manual page; dpkg-dev (dpkg-shlibdeps) and man-db serve the package and its test;
# toml++ reads Codex's config.toml and Nettle hashes its hooks for their trust.
PACKAGES      := g++ cmake make libgtest-dev libsqlite3-dev nlohmann-json3-dev libcli11-dev \
                 libtomlplusplus-dev nettle-dev help2man dpkg-dev man-db
BENCH_PACKAGES := libbenchmark-dev hyperfine sqlite3 strace
FUZZ_PACKAGES  := clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev

.PHONY: all deps clients build run test test-sanitize bench fuzz package clean

all: build

# Installs whatever Debian packages are missing; without root it names them and stops.
define install_missing
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing </dev/null; \
	  else \
	    echo "missing packages:$$missing -- install them as root (apt-get install$$missing)"; exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

# The real clients the end-to-end tests drive (the Claude Code, Codex and Gemini CLIs, the MCP SDK's client),
# pinned by tests/clients/package-lock.json and installed into its git-ignored node_modules.
CLIENTS := tests/clients
clients:
	@command -v npm >/dev/null 2>&1 || $(MAKE) --no-print-directory deps PACKAGES="nodejs npm"
	@if [ ! -f $(CLIENTS)/node_modules/.package-lock.json ] || \
	    [ $(CLIENTS)/package-lock.json -nt $(CLIENTS)/node_modules/.package-lock.json ]; then \
	  cd $(CLIENTS) && npm ci --no-audit --no-fund --ignore-scripts </dev/null; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p "$(HOME_DIR)"
	VESK_HOME="$(HOME_DIR)" $(BUILD)/tests/result_variants
	@echo
	@echo "The same home with the mirl tool:"
	@echo "  VESK_HOME=\"$(HOME_DIR)\" $(BUILD)/mirl list"
	@echo "  VESK_HOME=\"$(HOME_DIR)\" $(BUILD)/mirl doctor"
	@echo "  VESK_HOME=\"$(HOME_DIR)\" $(BUILD)/mirl --help"

test: build clients
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

# build/mirl_<version>_<arch>.deb, installable with apt install ./build/mirl_*.deb
package: build
	cd $(BUILD) && cpack -G DEB

test-sanitize: deps clients
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DMIRL_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600

bench: deps clients
	$(call install_missing,$(BENCH_PACKAGES))
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DMIRL_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS) --target mirl_bench mirl list_baseline whole_process_fixture wake_latency
	$(BUILD)-bench/bench/mirl_bench
	bash bench/whole_process.sh $(BUILD)-bench
	$(BUILD)-bench/bench/wake_latency

fuzz: deps
	$(call install_missing,$(FUZZ_PACKAGES))
	CXX=clang++-16 cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRL_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	bash fuzz/run.sh $(BUILD)-fuzz

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-bench $(BUILD)-fuzz
