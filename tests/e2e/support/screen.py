"""The colours the tests look for on screen, and what each page looks like in a screenshot."""
from __future__ import annotations

from portal import HEADER_BACKGROUND, PAGE_BACKGROUND

# The app's own connecting page.
CONNECTING_BACKGROUND = "#0b0e13"
GOLD = "#d7ae19"  # the pulsing dot (8x8) and the "Try again" button
# The test portal's pages.
PORTAL_BACKGROUND = PAGE_BACKGROUND
PORTAL_HEADER = HEADER_BACKGROUND


def on_portal_page(shot) -> bool:
    return shot.share(PORTAL_BACKGROUND) > 0.3 and shot.share(PORTAL_HEADER) > 0.02


def on_connecting_page(shot) -> bool:
    return shot.share(CONNECTING_BACKGROUND) > 0.8
