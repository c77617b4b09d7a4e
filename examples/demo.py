"""A short tour of what tarvik does so far."""

import tarvik

print("tarvik loaded from", tarvik._tarvik.__file__)
print("public names:", ", ".join(tarvik.__all__) or "(none yet)")
