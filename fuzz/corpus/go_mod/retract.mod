// The orders client.
module "vyra.example.com/orders/client"

go 1.20

godebug (
	panicnil=1
)

// Published by mistake.
retract [v1.0.0, v1.0.5]
retract v1.1.0 // tag pushed twice
