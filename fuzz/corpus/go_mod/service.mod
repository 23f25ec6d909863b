module vyra.example.com/orders/service

go 1.21

toolchain go1.21.5

require (
	google.golang.org/grpc v1.59.0
	google.golang.org/protobuf v1.31.0 // indirect
)

exclude golang.org/x/net v0.17.0

replace vyra.example.com/orders/proto => ../proto

replace golang.org/x/text v0.13.0 => golang.org/x/text v0.14.0
