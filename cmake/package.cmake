# `make package`: a Debian package of what `make install` installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-build)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "orvane-build maintainers <orvane-build@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvane-build_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages, computed by dpkg-shlibdeps, plus the tool
# every build drives.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "buildah (>= 1.28)")
# skopeo for copying images between registries, the Slurm client for the
# cluster scheduler, bash-completion to load the completions.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "skopeo, slurm-client, bash-completion")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "container-image builder for Dockerfiles, KImagefiles and pipelines")
# The summary above is the first line; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "orvane-build builds OCI and Docker container images by driving buildah.
It reads Dockerfiles, YAML image descriptions (KImagefiles) and built-in
runtime templates, reuses earlier steps from a layer cache, builds sets
of related images from a pipeline manifest in dependency waves, and shows
progress as a full-screen terminal display or plain lines. The package
holds the program, its manual page, shell completions for bash, zsh and
fish, and JSON Schemas that let editors check KImagefiles and pipeline
manifests.")
include(CPack)
