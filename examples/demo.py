"""A short tour of what tarvik does so far."""

import tarvik

print("tarvik loaded from", tarvik._tarvik.__file__)
print("public names:", ", ".join(tarvik.__all__) or "(none yet)")

# Expressions are plain values built with Python operators and methods; repr shows the tree.
price, qty = tarvik.col("price"), tarvik.col("qty")
print((price * qty - 1).sum().alias("revenue"))
print(tarvik.when(qty > 10).then("bulk").otherwise("retail"))
