# SPDX-License-Identifier: MIT
# The program as a container image: itself, its licences and its SBOM, to
# be copied into other images.  Built by the image target, from the
# program's install.
FROM scratch
ARG VERSION
ARG SOURCE
LABEL org.opencontainers.image.title="useridtest" \
      org.opencontainers.image.description="Print the login name of the effective user, linked statically" \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.source="$SOURCE" \
      org.opencontainers.image.licenses="MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
COPY bin/useridtest /usr/local/bin/useridtest
COPY share/doc/ccuserid/ /usr/local/share/doc/ccuserid/
ENTRYPOINT ["/usr/local/bin/useridtest"]
