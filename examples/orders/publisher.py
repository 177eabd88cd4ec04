"""The publisher of the example: it brings the shop's orders into the platform as table `orders`.

Registered with the decorator "publisher" (code P) and the output table `orders`, it reads nothing from
the platform; a worker calls `orders()` and stores the rows it returns as a new data version of the table.
"""

ORDERS = [
    {"order_id": 1, "customer": "ada", "amount": 12.50},
    {"order_id": 2, "customer": "bob", "amount": 7.25},
    {"order_id": 3, "customer": "ada", "amount": 3.00},
]


def orders():
    return list(ORDERS)
