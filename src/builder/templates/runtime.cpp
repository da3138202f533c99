/*
 * Holds the eight built-in runtime templates and their metadata as constant tables, ordered like
 * the Runtime enum. from_name maps a user spelling to a Runtime, info and template_text look up
 * that runtime's entry, and all lists every value. The Node.js and Python texts are each filled in
 * from one shared template on the first call to template_text; the others are returned as stored.
 */
#include "builder/templates/runtime.hpp"

#include <string>
#include <utility>

#include "builder/text.hpp"

namespace orvane_builder::templates {
namespace {

// Files whose presence hints at each runtime. Both Node.js entries share one list, and so do both
// Python entries.
constexpr std::string_view kNodeDetect[] = {"package.json"};
constexpr std::string_view kPythonDetect[] = {"requirements.txt",
                                              "pyproject.toml", "setup.py"};
constexpr std::string_view kRustDetect[] = {"Cargo.toml"};
constexpr std::string_view kGoDetect[] = {"go.mod"};
constexpr std::string_view kDenoDetect[] = {"deno.json", "deno.jsonc"};
constexpr std::string_view kBunDetect[] = {"bun.lockb"};

// info() indexes this table by the enum value, so its entries must stay in the same order as the
// Runtime enumerators.
const RuntimeInfo kInfos[] = {
    {"node20", "Node.js 20 (LTS) - Alpine-based, production optimized",
     kNodeDetect},
    {"node22", "Node.js 22 (Current) - Alpine-based, production optimized",
     kNodeDetect},
    {"python312", "Python 3.12 - Slim Debian-based with pip", kPythonDetect},
    {"python313", "Python 3.13 - Slim Debian-based with pip", kPythonDetect},
    {"rust", "Rust - Static musl binary, minimal Alpine runtime", kRustDetect},
    {"go", "Go - Static binary, minimal Alpine runtime", kGoDetect},
    {"deno", "Deno - Official runtime with TypeScript support", kDenoDetect},
    {"bun", "Bun - Fast JavaScript runtime and bundler", kBunDetect},
};

// Same order as the enum, which is also the listing order.
constexpr std::array<Runtime, 8> kAll = {
    Runtime::node20, Runtime::node22, Runtime::python312, Runtime::python313,
    Runtime::rust,   Runtime::go,     Runtime::deno,      Runtime::bun};

// The Node.js templates differ only in the version: {version}.
constexpr std::string_view kNode = R"TPL(# Multi-stage build for Node.js {version}
# Optimized for production with minimal image size
# Uses cache mounts for faster rebuilds

ARG NODE_ENV=production

FROM node:{version}-alpine AS builder
WORKDIR /app

# Install dependencies with npm cache mount
COPY package*.json ./
RUN --mount=type=cache,target=/root/.npm \
    npm ci --only=production

FROM node:{version}-alpine
WORKDIR /app

# Copy production dependencies
COPY --from=builder /app/node_modules ./node_modules

# Copy application source
COPY . .

# Set environment
ENV NODE_ENV=${NODE_ENV}

# Run as non-root user
USER node

# Default command - override with your entry point
CMD ["node", "index.js"]
)TPL";

// The Python templates differ only in the version: {version}.
constexpr std::string_view kPython =
    R"TPL(# Multi-stage build for Python {version}
# Optimized for production with minimal image size
# Uses cache mounts for faster rebuilds

FROM python:{version}-slim AS builder
WORKDIR /app

# Install build dependencies if needed
RUN apt-get update && apt-get install -y --no-install-recommends \
    build-essential \
    && rm -rf /var/lib/apt/lists/*

# Install Python dependencies with pip cache mount
COPY requirements.txt ./
RUN --mount=type=cache,target=/root/.cache/pip \
    pip install --user -r requirements.txt

FROM python:{version}-slim
WORKDIR /app

# Copy installed packages from builder
COPY --from=builder /root/.local /root/.local

# Ensure scripts in .local are usable
ENV PATH=/root/.local/bin:$PATH

# Copy application source
COPY . .

# Default command - override with your entry point
CMD ["python", "main.py"]
)TPL";


// The two COPY lines of the runtime stage once carried shell redirections
// ("2>/dev/null || true"), which COPY cannot run; they are plain copies.
constexpr std::string_view kRust = R"TPL(# Multi-stage build for Rust
# Produces a minimal static binary using musl
# Uses cache mounts for faster rebuilds

FROM rust:alpine AS builder
WORKDIR /app

# Install musl-dev for static linking
RUN apk add --no-cache musl-dev

# Copy manifests first
COPY Cargo.toml Cargo.lock ./

# Copy source
COPY src ./src

# Build with cached cargo registry and target directory
RUN --mount=type=cache,target=/usr/local/cargo/registry \
    --mount=type=cache,target=/usr/local/cargo/git \
    --mount=type=cache,target=/app/target \
    cargo build --release && \
    cp target/release/$(grep -m1 'name' Cargo.toml | cut -d'"' -f2) /app/app 2>/dev/null || \
    cp target/release/* /app/ 2>/dev/null || true

FROM alpine:latest
WORKDIR /app

# Copy the built binary
COPY --from=builder /app/app ./app
COPY --from=builder /app/* ./

# Default command - override with your binary name
CMD ["./app"]
)TPL";

// Copies only go.mod and go.sum and downloads modules before the rest of the source, so that step
// is reused while the dependencies are unchanged; both RUN steps share the module and build
// caches. The binary is built with cgo off for Linux with -w -s, and the final Alpine stage adds
// CA certificates for HTTPS.
constexpr std::string_view kGo = R"TPL(# Multi-stage build for Go
# Produces a minimal static binary
# Uses cache mounts for faster rebuilds

FROM golang:alpine AS builder
WORKDIR /app

# Install git for private dependencies if needed
RUN apk add --no-cache git

# Copy go mod files first
COPY go.mod go.sum ./

# Download dependencies with cache mounts
RUN --mount=type=cache,target=/go/pkg/mod \
    --mount=type=cache,target=/root/.cache/go-build \
    go mod download

# Copy source and build
COPY . .
RUN --mount=type=cache,target=/go/pkg/mod \
    --mount=type=cache,target=/root/.cache/go-build \
    CGO_ENABLED=0 GOOS=linux go build -ldflags="-w -s" -o app .

FROM alpine:latest
WORKDIR /app

# Add ca-certificates for HTTPS
RUN apk add --no-cache ca-certificates

# Copy the built binary
COPY --from=builder /app/app ./

# Default command
CMD ["./app"]
)TPL";

// A single stage. The optional dependency files are matched with "*" patterns and a failing cache
// of deps.ts is ignored, but the cache of main.ts must succeed. The command runs as the deno user
// with network, read and environment permissions.
constexpr std::string_view kDeno = R"TPL(# Deno runtime image
# Uses official Deno image with sensible defaults

FROM denoland/deno:latest
WORKDIR /app

# Cache dependencies (if using import map or deps.ts)
COPY deno.json* deno.lock* deps.ts* ./
RUN deno cache deps.ts 2>/dev/null || true

# Copy application source
COPY . .

# Cache the main module
RUN deno cache main.ts

# Run as non-root deno user
USER deno

# Default command with common permissions
# Adjust permissions as needed for your application
CMD ["run", "--allow-net", "--allow-read", "--allow-env", "main.ts"]
)TPL";

// Installs production dependencies from the lockfile in the builder stage. It then copies only
// node_modules from there, followed by the sources, into a fresh image that runs as the bun user.
constexpr std::string_view kBun = R"TPL(# Multi-stage build for Bun
# Optimized for production with minimal image size

FROM oven/bun:latest AS builder
WORKDIR /app

# Install dependencies first for better layer caching
COPY package.json bun.lockb* ./
RUN bun install --frozen-lockfile --production

FROM oven/bun:latest
WORKDIR /app

# Copy production dependencies
COPY --from=builder /app/node_modules ./node_modules

# Copy application source
COPY . .

# Run as non-root user
USER bun

# Default command - override with your entry point
CMD ["bun", "run", "index.ts"]
)TPL";

// `text` with every {version} filled in. Not a format string: templates
// hold ${...} references of their own.
std::string with_version(std::string_view text, std::string_view version) {
  // A plain search for the literal field. Example: "FROM node:{version}-alpine" with "20" gives
  // "FROM node:20-alpine"; a text without the field comes back unchanged.
  constexpr std::string_view kField = "{version}";
  std::string out;
  std::size_t start = 0;
  // Each search starts after the field just replaced, so a version that itself contains
  // "{version}" is not expanded again.
  for (std::size_t at = text.find(kField); at != std::string_view::npos;
       at = text.find(kField, start)) {
    out.append(text.substr(start, at - start)).append(version);
    start = at + kField.size();
  }
  // The tail after the last field, or the whole text when there was none.
  return out.append(text.substr(start));
}

// Accepted spellings after lower-casing; the first match decides.
constexpr std::pair<std::string_view, Runtime> kSpellings[] = {
    {"node20", Runtime::node20},
    {"node-20", Runtime::node20},
    {"nodejs20", Runtime::node20},
    {"node", Runtime::node20},
    {"node22", Runtime::node22},
    {"node-22", Runtime::node22},
    {"nodejs22", Runtime::node22},
    {"python312", Runtime::python312},
    {"python-312", Runtime::python312},
    {"python3.12", Runtime::python312},
    {"python", Runtime::python312},
    {"python313", Runtime::python313},
    {"python-313", Runtime::python313},
    {"python3.13", Runtime::python313},
    {"rust", Runtime::rust},
    {"rs", Runtime::rust},
    {"go", Runtime::go},
    {"golang", Runtime::go},
    {"deno", Runtime::deno},
    {"bun", Runtime::bun},
};

}  // namespace

// An exact, case-insensitive match. Blanks around the name make it unknown, so " go" fails while
// "GoLang" gives go.
std::optional<Runtime> from_name(std::string_view name) {
  // Every spelling is ASCII: nothing else can match.
  const std::string lowered = text::to_lower_ascii(name);
  for (const auto& [spelling, runtime] : kSpellings) {
    if (lowered == spelling) {
      return runtime;
    }
  }
  return std::nullopt;
}

// Relies on kInfos being in enum order.
const RuntimeInfo& info(Runtime runtime) {
  return kInfos[static_cast<std::size_t>(runtime)];
}

std::string_view template_text(Runtime runtime) {
  // Function-local statics: each filled-in text is built once, on the first call, and the returned
  // views stay valid for the rest of the program. Concurrent first calls still initialise each
  // text only once, as the language guarantees for local statics.
  static const std::string node20 = with_version(kNode, "20");
  static const std::string node22 = with_version(kNode, "22");
  static const std::string python312 = with_version(kPython, "3.12");
  static const std::string python313 = with_version(kPython, "3.13");
  switch (runtime) {
    case Runtime::node20:
      return node20;
    case Runtime::node22:
      return node22;
    case Runtime::python312:
      return python312;
    case Runtime::python313:
      return python313;
    // These texts have no field and are returned straight from the constants.
    case Runtime::rust:
      return kRust;
    case Runtime::go:
      return kGo;
    case Runtime::deno:
      return kDeno;
    case Runtime::bun:
      return kBun;
  }
  // Reached only for a value outside the enumerators.
  return node20;
}

// The same array on every call.
const std::array<Runtime, 8>& all() { return kAll; }

// Writes the canonical name from kInfos, e.g. python313.
std::ostream& operator<<(std::ostream& out, Runtime runtime) {
  return out << info(runtime).name;
}

}  // namespace orvane_builder::templates
