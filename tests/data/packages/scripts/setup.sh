#!/usr/bin/env bash
packages=(
  # build
  cmake g++
  openssl  # a peer
)
command -v npm >/dev/null || packages+=(npm gnupg)
