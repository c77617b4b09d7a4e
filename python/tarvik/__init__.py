"""tarvik: a columnar DataFrame and query engine."""

from tarvik import _tarvik
from tarvik._tarvik import *  # noqa: F401,F403  (the names of _tarvik.__all__)

__all__ = list(_tarvik.__all__)
