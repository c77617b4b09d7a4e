"""tarvik: a columnar DataFrame and query engine."""

from tarvik import _tarvik

__all__ = [name for name in dir(_tarvik) if not name.startswith("_")]
globals().update({name: getattr(_tarvik, name) for name in __all__})
