#!/usr/bin/env bash
# The product as a user meets it, run by session_harness.sh: `selvarin` with the
# built front end starts the real engine beside it on a fresh data directory,
# the page shows the first-run wizard, and the wizard, driven from the keyboard
# as a person would, connects the simulated terminal, completes onboarding and
# hands over to the workspace.
#
#   onboarding_program_test.sh <selvarin>      (the engine sits beside it)
#   SELVARIN_SCREENSHOT=<prefix> keeps a screenshot of each step.
set -euo pipefail
source "$(dirname "$0")/desktop_steps.sh" "$1"

start_product
onboard_with_wizard
shot workspace
echo "onboarding program test passed"
